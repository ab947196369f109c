#include "KCTAmfWriter.h"

#include "KCTHugePages.h"

#include "kovo_alloc.h"
#include "kovo_string.h"

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string_view>

void KCTAmfWriter::writeByte(smart_str* buf, uint8_t byte)
{
    smart_str_appendc(buf, char(byte));
}

void KCTAmfWriter::writeInt(smart_str* buf, uint32_t value)
{
    const uint32_t v = value & 0x1FFFFFFFu;
    char bytes[4];
    size_t n;
    if (v <= 0x7F) {
        bytes[0] = char(v);
        n = 1;
    } else if (v <= 0x3FFF) {
        bytes[0] = char((v >> 7) | 0x80);
        bytes[1] = char(v & 0x7F);
        n = 2;
    } else if (v <= 0x1FFFFF) {
        bytes[0] = char((v >> 14) | 0x80);
        bytes[1] = char(((v >> 7) & 0x7F) | 0x80);
        bytes[2] = char(v & 0x7F);
        n = 3;
    } else {
        // The fourth byte carries eight bits.
        bytes[0] = char((v >> 22) | 0x80);
        bytes[1] = char(((v >> 15) & 0x7F) | 0x80);
        bytes[2] = char(((v >> 8) & 0x7F) | 0x80);
        bytes[3] = char(v & 0xFF);
        n = 4;
    }
    smart_str_appendl(buf, bytes, n);
}

void KCTAmfWriter::writeString(smart_str* buf, const char* bytes, size_t length)
{
    if (length == 0) {
        writeByte(buf, 0x01); // the empty string never enters the table
        return;
    }
    if ((size_t(_stringCounter) + 1) * 2 > _stringSlots.size())
        growStringTable();
    const uint64_t hash = std::hash<std::string_view>()(std::string_view(bytes, length));
    size_t slot = 0;
    const int32_t found = stringIndex(bytes, length, hash, slot);
    if (found >= 0) {
        writeInt(buf, uint32_t(found) << 1);
        return;
    }
    writeInt(buf, (uint32_t(length) << 1) | 1u);
    StringEntry entry{0, uint32_t(length), buf == _document};
    if (entry.inDocument) {
        entry.at = smart_str_get_len(buf);
    } else {
        entry.at = _stringCopies.size();
        _stringCopies.insert(_stringCopies.end(), bytes, bytes + length);
    }
    smart_str_appendl(buf, bytes, length);
    _stringSlots[slot].hash = uint32_t(hash);
    _stringSlots[slot].index = _stringCounter++;
    _strings.push_back(entry);
}

const char* KCTAmfWriter::stringBytes(uint32_t index) const
{
    const StringEntry& entry = _strings[index];
    return entry.inDocument ? _document->s->val + entry.at : _stringCopies.data() + entry.at;
}

int32_t KCTAmfWriter::stringIndex(const char* bytes, size_t length, uint64_t hash, size_t& slot) const
{
    const size_t mask = _stringSlots.size() - 1;
    const uint32_t tag = uint32_t(hash);
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
        const StringSlot& s = _stringSlots[i];
        if (s.index < 0) {
            slot = i;
            return -1;
        }
        if (s.hash == tag && _strings[size_t(s.index)].length == length &&
            std::memcmp(stringBytes(uint32_t(s.index)), bytes, length) == 0)
            return s.index;
    }
}

void KCTAmfWriter::growStringTable()
{
    std::vector<StringSlot> old;
    old.swap(_stringSlots);
    const size_t size = old.empty() ? 256 : old.size() * 2;
    _stringSlots.reserve(size);
    KCTHugePages::advise(_stringSlots.data(), size * sizeof(StringSlot));
    _stringSlots.resize(size);
    const size_t mask = _stringSlots.size() - 1;
    for (const StringSlot& s : old) {
        if (s.index < 0)
            continue;
        size_t i = s.hash & mask;
        while (_stringSlots[i].index >= 0)
            i = (i + 1) & mask;
        _stringSlots[i] = s;
    }
}

void KCTAmfWriter::writeString(smart_str* buf, const char* text)
{
    writeString(buf, text, text ? std::strlen(text) : 0);
}

void KCTAmfWriter::writeKeyValEx(smart_str* buf, const char* key, const char* val)
{
    writeKeyValEx(buf, key, val, val ? std::strlen(val) : 0);
}

void KCTAmfWriter::writeKeyValEx(smart_str* buf, const char* key, const char* val, size_t length)
{
    writeString(buf, key);
    writeByte(buf, MarkerString);
    writeString(buf, val, length);
}

void KCTAmfWriter::writeKeyInt(smart_str* buf, const char* key, uint32_t value)
{
    writeString(buf, key);
    writeByte(buf, MarkerInteger);
    writeInt(buf, value);
}

int32_t KCTAmfWriter::writeNodeStart(smart_str* buf, const char* format, ...)
{
    char* name = nullptr;
    va_list args;
    va_start(args, format);
    const size_t nameLength = kovo_vspprintf(&name, 0, format, args);
    va_end(args);

    const int32_t objectId = nextObject();
    writeByte(buf, MarkerArray);
    writeByte(buf, 0x01); // dense count 0, the members follow
    writeKeyInt(buf, "o", uint32_t(_childCounter));
    writeKeyValEx(buf, "n", name, nameLength);
    efree(name);
    writeString(buf, "p");
    writeByte(buf, MarkerArray);
    writeInt(buf, uint32_t(_currentParent ? _currentParent->objectId : 0) << 1);
    ++_childCounter;
    if (_currentParent)
        ++_currentParent->childCount;
    return objectId;
}

void KCTAmfWriter::writeKvalDataString(smart_str* buf, KCTDumpReader::Cursor& c)
{
    writeValueText(buf, c, 0);
}

void KCTAmfWriter::writeValueText(smart_str* buf, KCTDumpReader::Cursor& c, int nesting)
{
    if (nesting > MaxValueNesting) {
        _reader.fail("values nest too deeply");
        return;
    }
    const uint8_t type = c.u8("value cut before its type");
    if (_reader.failed())
        return;
    switch (type) {
    case KCTDump::TagNull:
        smart_str_appends(buf, "null");
        break;
    case KCTDump::TagFalse:
    case KCTDump::TagTrue:
        smart_str_appends(buf, c.u8("boolean value cut") ? "true" : "false");
        break;
    case KCTDump::TagLong:
        smart_str_append_long(buf, kovo_long(c.i64("integer value cut")));
        break;
    case KCTDump::TagDouble: {
        const double value = c.f64("double value cut");
        char text[64];
        const size_t n = kovo_format_double(text, sizeof text, value, 8, 'E');
        smart_str_appendl(buf, text, n < sizeof text ? n : sizeof text - 1);
        break;
    }
    case KCTDump::TagString: {
        const int32_t length = c.i32("string value cut");
        if (length >= 0) {
            const unsigned char* bytes = c.take(uint64_t(length), "string value cut");
            if (bytes)
                smart_str_appendl(buf, reinterpret_cast<const char*>(bytes), size_t(length));
            break;
        }
        // A shortened string: its full length, then the bytes kept; the text
        // stops at a zero byte as the engine's "%.*s" does.
        const int32_t stored = c.i32("shortened string value cut");
        if (stored < 0) {
            _reader.fail("shortened string with a negative stored length");
            break;
        }
        const unsigned char* bytes = c.take(uint64_t(stored), "shortened string value cut");
        if (!bytes)
            break;
        const void* zero = std::memchr(bytes, 0, size_t(stored));
        const size_t shown = zero ? size_t(static_cast<const unsigned char*>(zero) - bytes) : size_t(stored);
        smart_str_appends(buf, "string(");
        smart_str_append_long(buf, -kovo_long(length));
        smart_str_appends(buf, ") ");
        smart_str_appendl(buf, reinterpret_cast<const char*>(bytes), shown);
        break;
    }
    case KCTDump::TagArray: {
        const int32_t count = c.i32("array value cut");
        if (_reader.failed())
            break;
        if (count < 0) {
            smart_str_appends(buf, "array(...)"); // not expanded by the tracer
            break;
        }
        smart_str_appends(buf, "array(");
        for (int32_t i = 0; i < count && !_reader.failed(); ++i) {
            if (i > 0)
                smart_str_appends(buf, ", ");
            writeValueText(buf, c, nesting + 1);
            smart_str_appends(buf, " => ");
            writeValueText(buf, c, nesting + 1);
        }
        smart_str_appendc(buf, ')');
        break;
    }
    case KCTDump::TagObject: {
        const uint64_t classRecord = c.u64("object value cut");
        const int32_t handle = c.i32("object value cut");
        if (_reader.failed())
            break;
        const char* className = "Unknown";
        if (classRecord != 0) {
            const unsigned char* entry =
                _reader.resolve(classRecord, KCTDump::ClassEntryMinSize, "class record outside the dump");
            if (!entry)
                break;
            const uint64_t nameAddress = KCTDumpReader::load<uint64_t>(entry + KCTDump::ClassNameOffset);
            className = nameAddress ? _reader.text(nameAddress, "class name outside the dump") : "(null)";
            if (!className)
                break;
        }
        smart_str_appends(buf, "object(");
        smart_str_appends(buf, className);
        smart_str_appendc(buf, '#');
        smart_str_append_long(buf, handle);
        smart_str_appendc(buf, ')');
        break;
    }
    case KCTDump::TagResource: {
        const uint64_t typeName = c.u64("resource value cut");
        const int64_t id = c.i64("resource value cut");
        if (_reader.failed())
            break;
        const char* name = typeName ? _reader.text(typeName, "resource type name outside the dump") : "Unknown";
        if (!name)
            break;
        smart_str_appends(buf, "resource(");
        smart_str_appends(buf, name);
        smart_str_appendc(buf, '#');
        smart_str_append_long(buf, kovo_long(id));
        smart_str_appendc(buf, ')');
        break;
    }
    default:
        smart_str_appends(buf, "type(");
        smart_str_append_long(buf, type);
        smart_str_appendc(buf, ')');
        break;
    }
}

void KCTAmfWriter::writeKvalType(smart_str* buf, KCTDumpReader::Cursor& c)
{
    smart_str text = {nullptr, 0};
    writeValueText(&text, c, 0);
    writeByte(buf, MarkerString);
    const size_t length = smart_str_get_len(&text);
    writeString(buf, length ? text.s->val : nullptr, length);
    smart_str_free(&text);
}

void KCTAmfWriter::writeFileLine(smart_str* buf, const char* filename, uint32_t lineno)
{
    if (!filename)
        return;
    writeKeyValEx(buf, "f", filename);
    writeKeyInt(buf, "l", lineno);
}

uint64_t KCTAmfWriter::writeNodeResources(smart_str* buf, const KCTDumpReader::Record* start,
                                          const KCTDumpReader::Record* end)
{
    const uint64_t startMemory = start ? KCTDumpReader::memory(*start) : 0;
    const uint64_t endMemory = end ? KCTDumpReader::memory(*end) : 0;
    if (endMemory != 0 && startMemory != 0)
        writeKeyInt(buf, "m", uint32_t(endMemory - startMemory)); // a decrease wraps to 29 bits
    if (endMemory != 0)
        writeKeyInt(buf, "e", uint32_t(endMemory));
    if (!start || !end)
        return 0;
    const uint64_t duration = trx_dump_get_time(start, end, _reader.freq());
    writeKeyInt(buf, "d", uint32_t(duration));
    return duration;
}

uint64_t KCTAmfWriter::trx_dump_get_time(const KCTDumpReader::Record* start, const KCTDumpReader::Record* end,
                                         int32_t freq)
{
    if (!start || !end || !start->timestamp || !end->timestamp)
        return 0;
    if (freq == 0) {
        // Seconds and microseconds of two time values. Unsigned, wrapping
        // arithmetic: the same result as signed for any real dump, and no
        // overflow for a damaged one.
        const uint64_t seconds =
            KCTDumpReader::load<uint64_t>(end->timestamp) - KCTDumpReader::load<uint64_t>(start->timestamp);
        const uint64_t micros =
            KCTDumpReader::load<uint64_t>(end->timestamp + 8) - KCTDumpReader::load<uint64_t>(start->timestamp + 8);
        return seconds * 1000000u + micros;
    }
    // Ticks per millisecond; unsigned, truncating arithmetic throughout.
    const uint64_t d = KCTDumpReader::load<uint64_t>(end->timestamp) - KCTDumpReader::load<uint64_t>(start->timestamp);
    const uint64_t f = uint64_t(int64_t(freq));
    return (d / f / 1000u) * 1000000u + ((d * 1000u) / f) % 1000000u;
}
