/*
 * Compiles a wildcard pattern once into a flat token list, then matches texts against it in a
 * single loop without recursion. The constructor fills _tokens and _ranges and sets _valid as its
 * last step; a set token refers to its members by start index and count in _ranges. Both matches
 * overloads wrap their text in a small cursor type and share the matchText template, so UTF-8
 * bytes and UTF-16 text are compared as code points by the same rules. Matching changes no member.
 */
#include "KWildcardPattern.h"

namespace {

// Pattern characters are folded when the pattern is built and text characters when they are
// compared; both must use this function or equal letters would differ.
inline uint fold(uint c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return QChar::toCaseFolded(c);
}

/// UTF-8 bytes, one character at a time; a byte that begins no valid
/// sequence is one U+FFFD, as QString::fromUtf8 reads it.
struct Utf8Text {
    const unsigned char* data;
    int size;

    bool atEnd(int at) const { return at >= size; }
    // Needs at < size. A broken sequence moves on by one byte only, so the loop always advances:
    // E2 82 at the end of the text reads as two U+FFFD.
    uint next(int& at) const
    {
        const unsigned char b = data[at];
        if (b < 0x80) {
            ++at;
            return b;
        }
        int length;
        uint c, least;
        if ((b & 0xE0) == 0xC0) {
            length = 2, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, c = b & 0x07, least = 0x10000;
        } else {
            ++at;
            return 0xFFFD;
        }
        // Tested before the following bytes are read, so a cut-off sequence never reads past size.
        if (at + length > size) {
            ++at;
            return 0xFFFD;
        }
        for (int i = 1; i < length; ++i) {
            const unsigned char follow = data[at + i];
            if ((follow & 0xC0) != 0x80) {
                ++at;
                return 0xFFFD;
            }
            c = (c << 6) | (follow & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to
        // 0, below its least value 0x80, and so does not pass for a NUL.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            ++at;
            return 0xFFFD;
        }
        at += length;
        return c;
    }
};

/// UTF-16 text, one character (a surrogate pair as one) at a time.
struct Utf16Text {
    const QChar* data;
    int size;

    bool atEnd(int at) const { return at >= size; }
    uint next(int& at) const
    {
        const ushort u = data[at++].unicode();
        // A surrogate without its partner is returned as it stands and counts as one character.
        if (QChar::isHighSurrogate(u) && at < size && QChar::isLowSurrogate(data[at].unicode()))
            return QChar::surrogateToUcs4(u, data[at++].unicode());
        return u;
    }
};

} // namespace

KWildcardPattern::KWildcardPattern(const QString& pattern)
{
    const Utf16Text text{pattern.constData(), pattern.size()};
    int at = 0;
    while (!text.atEnd(at)) {
        const uint c = text.next(at);
        if (c == '*') {
            // Neighbouring stars collapse into one token: "a**b" gives three tokens, not four.
            if (_tokens.isEmpty() || _tokens.last().kind != Token::AnyRun)
                _tokens.append(Token{Token::AnyRun, 0});
        } else if (c == '?') {
            _tokens.append(Token{Token::AnyOne, 0});
        } else if (c == '[') {
            Token set{Token::Set, 0};
            set.first = _ranges.size();
            int j = at;
            if (!text.atEnd(j) && (pattern[j] == QLatin1Char('!') || pattern[j] == QLatin1Char('^'))) {
                set.kind = Token::NotInSet;
                ++j;
            }
            bool closed = false;
            // Starts after a "!" or "^", so in "[!]a]" the first "]" is a member as well.
            bool firstMember = true;
            while (!text.atEnd(j)) {
                int after = j;
                const uint m = text.next(after);
                if (m == ']' && !firstMember) {
                    closed = true;
                    j = after;
                    break;
                }
                firstMember = false;
                uint to = m;
                // A "-" right before "]" is an ordinary member: "[a-]" holds "a" and "-". A
                // reversed range such as "z-a" is stored but contains nothing.
                if (after + 1 < pattern.size() && pattern[after] == QLatin1Char('-')
                    && pattern[after + 1] != QLatin1Char(']')) {
                    ++after;
                    to = text.next(after);
                }
                _ranges.append(Range{m, to});
                j = after;
            }
            // Leaves with _valid still false. An empty pattern, by contrast, is valid and matches
            // only the empty text.
            if (!closed) {
                _tokens.clear();
                _ranges.clear();
                return;
            }
            set.count = _ranges.size() - set.first;
            _tokens.append(set);
            at = j;
        } else {
            _tokens.append(Token{Token::Char, fold(c)});
        }
    }
    _valid = true;
}

// Ranges are kept as written, so the case forms of the text's character are tried instead.
// NotInSet negates this result, hence "[!a]" refuses "A" too.
bool KWildcardPattern::inSet(const Token& token, uint c) const
{
    // Without regard to case: the character, its folded, lower and upper forms.
    uint forms[4];
    int n = 0;
    forms[n++] = c;
    if (c < 0x80) {
        if (c >= 'A' && c <= 'Z')
            forms[n++] = c + ('a' - 'A');
        else if (c >= 'a' && c <= 'z')
            forms[n++] = c - ('a' - 'A');
    } else {
        forms[n++] = QChar::toCaseFolded(c);
        forms[n++] = QChar::toLower(c);
        forms[n++] = QChar::toUpper(c);
    }
    const Range* ranges = _ranges.constData() + token.first;
    for (int r = 0; r < token.count; ++r) {
        for (int f = 0; f < n; ++f) {
            if (forms[f] >= ranges[r].from && forms[f] <= ranges[r].to)
                return true;
        }
    }
    return false;
}

bool KWildcardPattern::matchesToken(const Token& token, uint c) const
{
    switch (token.kind) {
    case Token::Char:
        return fold(c) == token.c;
    case Token::AnyOne:
        return true;
    case Token::Set:
        return inSet(token, c);
    case Token::NotInSet:
        return !inSet(token, c);
    case Token::AnyRun:
        break;
    }
    return false;
}

// Going back to the last "*" alone is enough, as an earlier one could gain nothing by taking more.
// "*ab" on "aab": "a" matches, "b" fails on the second "a", the star takes the first "a", and "ab"
// then matches the rest.
template <typename Text>
bool KWildcardPattern::matchText(const Text& text) const
{
    if (!_valid)
        return false;
    const Token* tokens = _tokens.constData();
    const int n = _tokens.size();
    int t = 0, p = 0;
    // The last "*" seen: the token after it and where its run ends now.
    int afterStar = -1, starEnd = 0;
    while (!text.atEnd(t)) {
        if (p < n && tokens[p].kind == Token::AnyRun) {
            afterStar = ++p;
            starEnd = t;
            continue;
        }
        if (p < n) {
            int next = t;
            if (matchesToken(tokens[p], text.next(next))) {
                ++p;
                t = next;
                continue;
            }
        }
        if (afterStar < 0)
            return false;
        // The "*" takes one more character and the rest is tried again.
        text.next(starEnd);
        t = starEnd;
        p = afterStar;
    }
    // Stars left over stand for empty runs, so "ab*" matches "ab".
    while (p < n && tokens[p].kind == Token::AnyRun)
        ++p;
    return p == n;
}

bool KWildcardPattern::matches(const char* text, int size) const
{
    return matchText(Utf8Text{reinterpret_cast<const unsigned char*>(text), size});
}

bool KWildcardPattern::matches(const QString& text) const
{
    return matchText(Utf16Text{text.constData(), text.size()});
}
