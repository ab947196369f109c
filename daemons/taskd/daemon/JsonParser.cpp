#include "JsonParser.h"

#include "JsonException.h"

#include <QtCore/QLocale>

#include <cstring>

namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

void JsonParser::fail()
{
    throw JsonException(QStringLiteral("Failed to parse JSON"));
}

char* JsonParser::skipWhitespace(char* at) const
{
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\f'))
        ++at;
    return at;
}

void JsonParser::parse(char* text, int length)
{
    end = text + length;
    depth = 0;
    rawMode = 0;
    rawDepth = 0;
    char* at = skipWhitespace(text);
    if (at >= end)
        fail();
    if (!acceptAnyRoot && *at != '{' && *at != '[')
        fail();
    at = skipWhitespace(parseValue(at));
    if (at != end)
        fail();
}

char* JsonParser::parseValue(char* at)
{
    if (at >= end)
        fail();
    switch (*at) {
    case '"':
        return rawMode ? parseStringAsJson(at + 1) : parseString(at + 1, false);
    case '[':
        return parseArray(at + 1);
    case '{':
        return parseObject(at + 1);
    case 't':
        at = parseLiteral(at, "true", 4);
        if (!rawMode)
            onTrue();
        return at;
    case 'f':
        at = parseLiteral(at, "false", 5);
        if (!rawMode)
            onFalse();
        return at;
    case 'n':
        at = parseLiteral(at, "null", 4);
        if (!rawMode)
            onNull();
        return at;
    default:
        if (*at == '-' || isDigit(*at))
            return parseNumber(at);
        fail();
    }
}

char* JsonParser::parseLiteral(char* at, const char* word, int length)
{
    if (end - at < length || std::memcmp(at, word, static_cast<size_t>(length)) != 0)
        fail();
    return at + length;
}

void JsonParser::enter()
{
    if (rawMode) {
        if (++rawDepth > MaxDepth)
            fail();
        return;
    }
    if (++depth > MaxDepth)
        fail();
}

void JsonParser::leave()
{
    if (rawMode)
        --rawDepth;
    else
        --depth;
}

char* JsonParser::parseObject(char* at)
{
    at = skipWhitespace(at);
    if (at >= end)
        fail();
    if (!rawMode)
        onObjectStart();
    enter();
    if (*at == '}') {
        ++at;
    } else {
        for (;;) {
            if (at >= end || *at != '"')
                fail();
            const int rawBefore = rawMode;
            const int rawDepthBefore = rawDepth;
            at = rawMode ? parseStringAsJson(at + 1) : parseString(at + 1, true);
            at = skipWhitespace(at);
            if (at >= end || *at != ':')
                fail();
            at = skipWhitespace(at + 1);
            // onKey may have asked for this member's value as raw text.
            const bool rawValue = !rawBefore && rawMode;
            if (rawValue)
                rawDepth = 0;
            char* const valueStart = at;
            at = parseValue(at);
            char* const valueEnd = at;
            if (rawValue)
                onString(valueStart, static_cast<int>(valueEnd - valueStart));
            at = skipWhitespace(at);
            if (at >= end || (*at != ',' && *at != '}'))
                fail();
            const bool more = *at == ',';
            ++at;
            if (rawValue) {
                *valueEnd = '\0';
                rawMode = rawBefore;
                rawDepth = rawDepthBefore;
            }
            if (!more)
                break;
            at = skipWhitespace(at);
        }
    }
    leave();
    if (!rawMode)
        onObjectEnd();
    return at;
}

char* JsonParser::parseArray(char* at)
{
    at = skipWhitespace(at);
    if (at >= end)
        fail();
    if (!rawMode)
        onArrayStart();
    enter();
    if (*at == ']') {
        ++at;
    } else {
        for (;;) {
            at = skipWhitespace(parseValue(at));
            if (at >= end || (*at != ',' && *at != ']'))
                fail();
            if (*at++ == ']')
                break;
            at = skipWhitespace(at);
        }
    }
    leave();
    if (!rawMode)
        onArrayEnd();
    return at;
}

char* JsonParser::parseString(char* at, bool isKey)
{
    char* const start = at;
    char* out = at;
    // Where the three bytes of an escaped high surrogate were written, so a
    // following low surrogate can join it.
    char* highAt = nullptr;
    unsigned high = 0;
    while (at < end) {
        const unsigned char c = static_cast<unsigned char>(*at);
        if (c == '"') {
            *out = '\0';
            const int length = static_cast<int>(out - start);
            if (isKey)
                onKey(start, length);
            else
                onString(start, length);
            return at + 1;
        }
        if (c < 0x20)
            fail();
        if (c != '\\') {
            *out++ = *at++;
            highAt = nullptr;
            continue;
        }
        if (++at >= end)
            fail();
        const char escape = *at++;
        char* const before = out;
        switch (escape) {
        case '"': case '\\': case '/': *out++ = escape; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            if (end - at < 4)
                fail();
            unsigned code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexValue(at[i]);
                if (digit < 0)
                    fail();
                code = code << 4 | static_cast<unsigned>(digit);
            }
            at += 4;
            if (code >= 0xDC00 && code <= 0xDFFF && highAt && highAt + 3 == out) {
                const unsigned full = 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00);
                out = highAt;
                *out++ = static_cast<char>(0xF0 | full >> 18);
                *out++ = static_cast<char>(0x80 | (full >> 12 & 0x3F));
                *out++ = static_cast<char>(0x80 | (full >> 6 & 0x3F));
                *out++ = static_cast<char>(0x80 | (full & 0x3F));
                highAt = nullptr;
                continue;
            }
            if (code < 0x80) {
                *out++ = static_cast<char>(code);
            } else if (code < 0x800) {
                *out++ = static_cast<char>(0xC0 | code >> 6);
                *out++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                *out++ = static_cast<char>(0xE0 | code >> 12);
                *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
                *out++ = static_cast<char>(0x80 | (code & 0x3F));
            }
            if (code >= 0xD800 && code <= 0xDBFF) {
                highAt = before;
                high = code;
                continue;
            }
            break;
        }
        default:
            fail();
        }
        highAt = nullptr;
    }
    fail();
}

char* JsonParser::parseStringAsJson(char* at)
{
    while (at < end) {
        const unsigned char c = static_cast<unsigned char>(*at++);
        if (c == '"')
            return at;
        if (c < 0x20)
            fail();
        if (c != '\\')
            continue;
        if (at >= end)
            fail();
        const char escape = *at++;
        if (escape == 'u') {
            if (end - at < 4)
                fail();
            for (int i = 0; i < 4; ++i)
                if (hexValue(at[i]) < 0)
                    fail();
            at += 4;
        } else if (!std::strchr("\"\\/bfnrt", escape) || escape == '\0') {
            fail();
        }
    }
    fail();
}

char* JsonParser::parseNumber(char* at)
{
    char* const start = at;
    bool negative = false;
    if (*at == '-') {
        negative = true;
        ++at;
    }
    quint64 value = 0;
    int digits = 0;
    if (at < end && *at == '0') {
        ++at;
        digits = 1;
    } else {
        while (at < end && isDigit(*at)) {
            if (++digits > 19 && !rawMode)
                fail();
            value = value * 10 + static_cast<quint64>(*at - '0');
            ++at;
        }
    }
    bool real = false;
    if (at < end && *at == '.') {
        real = true;
        ++at;
        if (at >= end || !isDigit(*at))
            fail();
        while (at < end && isDigit(*at))
            ++at;
    }
    if (at < end && (*at == 'e' || *at == 'E')) {
        real = true;
        ++at;
        if (at < end && (*at == '+' || *at == '-'))
            ++at;
        if (at >= end || !isDigit(*at))
            fail();
        while (at < end && isDigit(*at))
            ++at;
    }
    if (rawMode)
        return at;
    if (real) {
        // Independent of the process's numeric locale.
        bool ok = false;
        const double number = QLocale::c().toDouble(
            QStringView(QString::fromLatin1(start, static_cast<int>(at - start))), &ok);
        onDouble(number);
        return at;
    }
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    if (value > limit)
        fail();
    onLong(negative ? static_cast<qint64>(0 - value) : static_cast<qint64>(value));
    return at;
}
