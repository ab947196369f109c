// The ini-file parser. It reads ini text as PHP 8.2 reads it: the same
// scanner states, each taking the longest match of its rules (the earliest
// rule on a tie), and the same grammar: sections, entries, entries with an
// offset, a name without a value, ${VAR}, double-quoted and single-quoted
// strings, constants, booleans and bit expressions, whose operands are read
// as C's atoi reads them and whose result is a C int.
//
// A text is read as if a NUL byte followed it: rules whose characters
// exclude NUL end there, and a rule that would read on past it ends the
// input, as PHP's scanner does when it runs past its buffer. A string ends
// at its first NUL; a file's NUL bytes are characters of its text.

#include "kovo_internal.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Tokens: a single character stands for itself.
enum Token : int {
    T_END = 0,
    TC_SECTION = 258,
    TC_RAW,
    TC_CONSTANT,
    TC_NUMBER,
    TC_STRING,
    TC_WHITESPACE,
    TC_LABEL,
    TC_OFFSET,
    TC_DOLLAR_CURLY,
    TC_VARNAME,
    TC_QUOTED_STRING,
    BOOL_TRUE,
    BOOL_FALSE,
    NULL_NULL,
    END_OF_LINE,
};

std::string tokenName(int token)
{
    static const char *const names[] = {"TC_SECTION",   "TC_RAW",      "TC_CONSTANT",     "TC_NUMBER",
                                        "TC_STRING",    "TC_WHITESPACE", "TC_LABEL",      "TC_OFFSET",
                                        "TC_DOLLAR_CURLY", "TC_VARNAME", "TC_QUOTED_STRING", "BOOL_TRUE",
                                        "BOOL_FALSE",   "NULL_NULL",   "END_OF_LINE"};
    if (token == T_END) {
        return "end of file";
    }
    if (token >= TC_SECTION && token <= END_OF_LINE) {
        return names[token - TC_SECTION];
    }
    return std::string("'") + char(token) + "'";
}

// A value as the grammar builds it; only typed mode makes other kinds than text.
struct Value {
    enum Kind { Text, Long, Double, Bool, Null } kind = Text;
    std::string text;
    kovo_long number = 0;
    double real = 0;
    bool flag = false;

    static Value of(std::string t)
    {
        Value v;
        v.text = std::move(t);
        return v;
    }
    std::string asText() const
    {
        if (kind == Text) {
            return text;
        }
        kval k;
        toKval(&k);
        kovo_string *s = kovo_val_get_string(&k);
        std::string r(s->val, s->len);
        kovo_string_release(s);
        return r;
    }
    void toKval(kval *k) const
    {
        switch (kind) {
        case Text:
            kovo_val_stringl(k, text.data(), text.size());
            break;
        case Long:
            KVAL_LONG(k, number);
            break;
        case Double:
            KVAL_DOUBLE(k, real);
            break;
        case Bool:
            KVAL_BOOL(k, flag);
            break;
        case Null:
            KVAL_NULL(k);
            break;
        }
    }
};

const size_t NONE = size_t(-1);

// The scanner's character classes, one table lookup each: its rules test
// every character of the text against them.
enum CharClass : unsigned char {
    C_TAB = 1,
    C_DIGIT = 2,
    C_CONSTANT_START = 4,
    C_LABEL = 8,    // NUL is one
    C_VALUE = 16,   // a plain character of a value; excludes NUL
    C_SECTION = 32, // a plain character of a section name or an offset; NUL is one
    C_OPERATOR = 64,
    C_TOKEN = 128,
};

constexpr bool inSet(const char *set, unsigned c)
{
    for (; *set; ++set) {
        if (static_cast<unsigned char>(*set) == c) {
            return true;
        }
    }
    return false;
}

struct CharTable {
    unsigned char bits[256];
};

constexpr CharTable makeCharTable()
{
    CharTable t{};
    for (unsigned c = 0; c < 256; c++) {
        unsigned b = 0;
        if (c == ' ' || c == '\t') {
            b |= C_TAB;
        }
        if (c >= '0' && c <= '9') {
            b |= C_DIGIT;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            b |= C_CONSTANT_START;
        }
        if (c == 0 || !inSet("=\n\r\t;&|^$~(){}!\"[", c)) {
            b |= C_LABEL;
        }
        if (c != 0 && !inSet("$= \t\n\r;&|^~()!\"'", c)) {
            b |= C_VALUE;
        }
        if (c == 0 || !inSet("$\n\r;\"']\\", c)) {
            b |= C_SECTION;
        }
        if (c != 0 && inSet("&|^~()!", c)) {
            b |= C_OPERATOR;
        }
        if (c != 0 && inSet(":,.[]\"'()&|^+-/*=%$!~<>?@{}", c)) {
            b |= C_TOKEN;
        }
        t.bits[c] = static_cast<unsigned char>(b);
    }
    return t;
}

constexpr CharTable kChars = makeCharTable();

inline bool is(unsigned char c, CharClass k)
{
    return (kChars.bits[c] & k) != 0;
}

bool isTab(unsigned char c)
{
    return is(c, C_TAB);
}

bool isDigit(unsigned char c)
{
    return is(c, C_DIGIT);
}

bool isConstantStart(unsigned char c)
{
    return is(c, C_CONSTANT_START);
}

bool isConstantChar(unsigned char c)
{
    return is(c, CharClass(C_CONSTANT_START | C_DIGIT));
}

class Scanner
{
public:
    Scanner(const char *text, size_t size, int mode)
        : _s(reinterpret_cast<const unsigned char *>(text)), _n(size), _mode(mode)
    {
        // A UTF-8 byte-order mark before more text is passed over.
        if (_n > 3 && memcmp(_s, "\xef\xbb\xbf", 3) == 0) {
            _pos = 3;
        }
    }

    int line() const { return _line; }

    int lex(Value *v)
    {
        if (_ended) {
            return T_END;
        }
        for (;;) {
            int token = scan(v);
            if (token != SKIP) {
                if (token == T_END) {
                    _ended = true;
                }
                return token;
            }
        }
    }

private:
    enum State { Initial, Offset, SectionValue, InValue, SectionRaw, DoubleQuotes, VarName, Raw };
    static const int SKIP = -1;

    // The rules, numbered in the order in which they are tried on a tie.
    enum Rule {
        R_SECTION_START,
        R_SINGLE_QUOTED,
        R_SECTION_END,
        R_OFFSET_START,
        R_OFFSET_END,
        R_DOLLAR_CURLY,
        R_VARNAME,
        R_VARNAME_END,
        R_TRUE,
        R_FALSE,
        R_NULL,
        R_LABEL,
        R_EQUALS,
        R_RAW_VALUE,
        R_RAW_SECTION,
        R_VALUE_END,
        R_CONSTANT,
        R_NUMBER,
        R_TOKEN,
        R_OPERATOR,
        R_VALUE_EQUALS,
        R_VALUE_CHARS,
        R_SECTION_CHARS,
        R_QUOTE_OPEN,
        R_QUOTE_CLOSE,
        R_QUOTED,
        R_WHITESPACE,
        R_EAT_WHITESPACE,
        R_LINE_END,
        R_COMMENT,
        R_ANY,
    };

    bool has(size_t i) const { return i < _n; }

    size_t tabs(size_t p) const
    {
        while (has(p) && isTab(_s[p])) {
            p++;
        }
        return p;
    }

    // One line end (CR LF, CR or LF) at p: its end, or NONE.
    size_t lineEnd(size_t p) const
    {
        if (!has(p)) {
            return NONE;
        }
        if (_s[p] == '\r') {
            return has(p + 1) && _s[p + 1] == '\n' ? p + 2 : p + 1;
        }
        return _s[p] == '\n' ? p + 1 : NONE;
    }

    size_t label(size_t p)
    {
        size_t i = p;
        while (has(i) && is(_s[i], C_LABEL)) {
            i++;
        }
        if (!has(i)) {
            _overrun = true;
        }
        return i > p ? i : NONE;
    }

    // Whether the text at p is the word (given in lower case), in any case.
    bool spells(size_t p, const char *word, size_t len) const
    {
        if (len > _n - p) {
            return false;
        }
        for (size_t i = 0; i < len; i++) {
            // Only letters are compared, so folding one bit is case-blindness.
            if ((_s[p + i] | 0x20) != static_cast<unsigned char>(word[i])) {
                return false;
            }
        }
        return true;
    }

    // A boolean or null word (any case) at p and the blanks after it: its
    // rule (R_TRUE, R_FALSE or R_NULL) and end, or NONE. The first two
    // letters tell the words apart, so at most one rule matches; of "no"
    // and "none" the longer counts.
    size_t word(size_t p, int *rule) const
    {
        size_t len = 0;
        switch (_s[p] | 0x20) {
        case 't':
            *rule = R_TRUE;
            len = spells(p, "true", 4) ? 4 : 0;
            break;
        case 'y':
            *rule = R_TRUE;
            len = spells(p, "yes", 3) ? 3 : 0;
            break;
        case 'f':
            *rule = R_FALSE;
            len = spells(p, "false", 5) ? 5 : 0;
            break;
        case 'o':
            if (spells(p, "on", 2)) {
                *rule = R_TRUE;
                len = 2;
            } else if (spells(p, "off", 3)) {
                *rule = R_FALSE;
                len = 3;
            }
            break;
        case 'n':
            if (spells(p, "null", 4)) {
                *rule = R_NULL;
                len = 4;
            } else if (spells(p, "none", 4)) {
                *rule = R_FALSE;
                len = 4;
            } else if (spells(p, "no", 2)) {
                *rule = R_FALSE;
                len = 2;
            }
            break;
        default:
            break;
        }
        return len ? tabs(p + len) : NONE;
    }

    size_t constant(size_t p) const
    {
        if (!has(p) || !isConstantStart(_s[p])) {
            return NONE;
        }
        size_t i = p + 1;
        while (has(i) && isConstantChar(_s[i])) {
            i++;
        }
        return i;
    }

    size_t digits(size_t p) const
    {
        while (has(p) && isDigit(_s[p])) {
            p++;
        }
        return p;
    }

    // -?[0-9]+ or [0-9]*.[0-9]+ or [0-9]+.[0-9]*
    size_t number(size_t p) const
    {
        size_t best = NONE;
        size_t from = has(p) && _s[p] == '-' ? p + 1 : p;
        size_t end = digits(from);
        if (end > from) {
            best = end;
        }
        size_t whole = digits(p);
        if (has(whole) && _s[whole] == '.') {
            size_t fraction = digits(whole + 1);
            if ((whole > p || fraction > whole + 1) && (best == NONE || fraction > best)) {
                best = fraction;
            }
        }
        return best;
    }

    // '...': a single-quoted string, not empty, which may span lines.
    size_t singleQuoted(size_t p)
    {
        if (!has(p) || _s[p] != '\'') {
            return NONE;
        }
        size_t i = p + 1;
        while (has(i) && _s[i] != '\'') {
            i++;
        }
        if (!has(i)) {
            _overrun = true;
            return NONE;
        }
        // Two quotes are no string: the first is a character no rule takes.
        return i > p + 1 ? i + 1 : NONE;
    }

    // The first c from p, or the text's end. The scanner only moves on, so
    // the last one found holds for every p up to it: each byte is searched
    // once, even in a text that has only the other line end.
    struct Found {
        size_t from = NONE; // nothing found yet
        size_t at = 0;
    };
    size_t next(unsigned char c, size_t p, Found *found) const
    {
        if (p < found->from || p > found->at) {
            const void *hit = memchr(_s + p, c, _n - p);
            found->from = p;
            found->at = hit ? size_t(static_cast<const unsigned char *>(hit) - _s) : _n;
        }
        return found->at;
    }

    // The first CR or LF from p, or the text's end.
    size_t lineBreak(size_t p)
    {
        const size_t lf = next('\n', p, &_lf);
        const size_t cr = next('\r', p, &_cr);
        return lf < cr ? lf : cr;
    }

    // A comment after the blanks that end at i: ";", the rest of the line and its end.
    size_t comment(size_t i)
    {
        if (!has(i) || _s[i] != ';') {
            return NONE;
        }
        i = lineBreak(i);
        if (!has(i)) {
            _overrun = true;
            return NONE;
        }
        return lineEnd(i);
    }

    // The longest run of value characters (section: of section characters):
    // plain ones, "$" before any character but "{" and NUL, "$\" before any
    // character, and in sections "\" before any character.
    size_t charRun(size_t p, bool section)
    {
        // Plain characters each step one on, so the run reaches only the
        // first other character: from there on it may branch.
        const CharClass plain = section ? C_SECTION : C_VALUE;
        size_t q = p;
        while (has(q) && is(_s[q], plain)) {
            q++;
        }
        // Whether the run can reach q + k, for the next four k (a step is at most three).
        bool reach[4] = {true, false, false, false};
        const auto at = [&reach, q](size_t i) -> bool & { return reach[(i - q) % 4]; };
        size_t best = NONE;
        for (size_t i = q;; i++) {
            bool &here = at(i);
            if (!here) {
                if (!at(i + 1) && !at(i + 2) && !at(i + 3)) {
                    break;
                }
                continue;
            }
            here = false;
            if (i > p) {
                best = i;
            }
            if (!has(i)) {
                // The NUL after the text is a section character: the run would read on past it.
                if (section) {
                    _overrun = true;
                }
                break;
            }
            unsigned char c = _s[i];
            if (is(c, plain)) {
                at(i + 1) = true;
            }
            if (section && c == '\\') {
                if (has(i + 1)) {
                    at(i + 2) = true;
                } else {
                    _overrun = true;
                }
            }
            if (c == '$' && has(i + 1)) {
                unsigned char next = _s[i + 1];
                if (next != '{' && next != 0) {
                    at(i + 2) = true;
                }
                if (next == '\\') {
                    if (has(i + 2)) {
                        at(i + 3) = true;
                    } else {
                        _overrun = true;
                    }
                }
            }
        }
        return best;
    }

    // The extent of double-quoted text from p: up to a quote, "${", or a
    // backslash and quote that end the line ("C:\dir\").
    size_t quotedExtent(size_t p) const
    {
        size_t i = p;
        while (i < _n) {
            unsigned char c = _s[i++];
            if (c == '"') {
                return i - 1;
            }
            if (c == '$') {
                if (i < _n && _s[i] == '{') {
                    return i - 1;
                }
                continue;
            }
            if (c == '\\' && i < _n) {
                unsigned char escaped = _s[i++];
                if (escaped == '"' && (i >= _n || _s[i] == '\n' || _s[i] == '\r')) {
                    return i - 1;
                }
            }
        }
        return i;
    }

    // Double-quoted text without its escapes: \" \\ and \$ give the
    // character, any other backslash stays.
    std::string unescape(size_t from, size_t to)
    {
        std::string out;
        for (size_t i = from; i < to; i++) {
            unsigned char c = _s[i];
            if (c == '\\') {
                if (i + 1 >= to) {
                    out += '\\';
                    continue;
                }
                c = _s[++i];
                if (c != '"' && c != '\\' && c != '$') {
                    out += '\\';
                }
            }
            out += char(c);
            if (c == '\n' || (c == '\r' && !(i + 1 < to && _s[i + 1] == '\n'))) {
                _line++;
            }
        }
        return out;
    }

    // A raw value: to the line's end, less a comment outside double quotes
    // when the value begins with one, less the blanks at its end and the
    // quotes around it.
    size_t rawValue(size_t start, size_t cursor, std::string *out) const
    {
        size_t comment = NONE;
        size_t i = cursor;
        while (has(i) && _s[i] != '\n' && _s[i] != '\r') {
            if (_s[i] == ';' && comment == NONE) {
                comment = i;
            } else if (_s[i] == '"' && _s[start] == '"') {
                comment = NONE;
            }
            i++;
        }
        size_t end = comment != NONE ? comment : i;
        while (end > start && (isTab(_s[end - 1]) || _s[end - 1] == '\n' || _s[end - 1] == '\r')) {
            end--;
        }
        if (end - start > 1 && _s[start] == '"' && _s[end - 1] == '"') {
            start++;
            end--;
        }
        out->assign(reinterpret_cast<const char *>(_s + start), end - start);
        return i;
    }

    void begin(State s) { _state = s; }
    void push(State s)
    {
        _stack.push_back(_state);
        _state = s;
    }
    void pop()
    {
        if (!_stack.empty()) {
            _state = _stack.back();
            _stack.pop_back();
        } else {
            _state = Initial;
        }
    }

    std::string text(size_t from, size_t to) const
    {
        return std::string(reinterpret_cast<const char *>(_s + from), to - from);
    }

    // A token's value as PHP gives it: typed mode types the booleans, null
    // and numbers of a value.
    int token(int type, Value *v, std::string t)
    {
        *v = Value::of(std::move(t));
        if (_mode != KOVO_INI_SCANNER_TYPED || (_state != InValue && _state != Raw)) {
            return type;
        }
        if (type == BOOL_TRUE || type == BOOL_FALSE) {
            v->kind = Value::Bool;
            v->flag = type == BOOL_TRUE;
        } else if (type == NULL_NULL) {
            v->kind = Value::Null;
        } else if (type == TC_NUMBER) {
            const char *s = v->text.c_str();
            if (const char *point = strchr(s, '.')) {
                // PHP takes twenty whole digits (less leading zeros) for an overflow, and keeps the text.
                size_t zeros = strspn(s, "0");
                if (size_t(point - s) - zeros < 20) {
                    v->kind = Value::Double;
                    v->real = strtod(s, nullptr);
                }
            } else {
                errno = 0;
                long long n = strtoll(s, nullptr, 10);
                if (errno != ERANGE) {
                    v->kind = Value::Long;
                    v->number = kovo_long(n);
                }
            }
        }
        return type;
    }

    int scan(Value *v)
    {
        const size_t p = _pos;
        if (!has(p)) {
            if (_state == InValue || _state == Raw) {
                begin(Initial);
                return token(END_OF_LINE, v, std::string());
            }
            return T_END;
        }
        _overrun = false;
        size_t bestEnd = NONE;
        int best = R_ANY;
        const auto consider = [&](int rule, size_t end) {
            if (end != NONE && (bestEnd == NONE || end > bestEnd)) {
                bestEnd = end;
                best = rule;
            }
        };
        const bool value = _state == InValue, section = _state == SectionValue, offset = _state == Offset;
        const unsigned char c = _s[p];
        // Where the blanks at p end: many rules begin with them.
        const size_t blank = tabs(p);
        switch (_state) {
        case Initial: {
            consider(R_SECTION_START, c == '[' ? p + 1 : NONE);
            size_t l = label(p);
            consider(R_OFFSET_START, l != NONE && has(l) && _s[l] == '[' ? tabs(l + 1) : NONE);
            int rule = R_ANY;
            const size_t w = word(p, &rule);
            consider(rule, w);
            consider(R_LABEL, l);
            consider(R_EQUALS, has(blank) && _s[blank] == '=' ? tabs(blank + 1) : NONE);
            consider(R_TOKEN, is(c, C_TOKEN) ? p + 1 : NONE);
            consider(R_EAT_WHITESPACE, blank > p ? blank : NONE);
            consider(R_LINE_END, lineEnd(blank));
            consider(R_COMMENT, comment(blank));
            break;
        }
        case InValue:
        case SectionValue:
        case Offset: {
            consider(R_SINGLE_QUOTED, singleQuoted(p));
            if (section) {
                consider(R_SECTION_END, c == ']' ? (lineEnd(tabs(p + 1)) != NONE ? lineEnd(tabs(p + 1)) : tabs(p + 1))
                                                 : NONE);
            }
            if (offset) {
                consider(R_OFFSET_END, has(blank) && _s[blank] == ']' ? blank + 1 : NONE);
            }
            consider(R_DOLLAR_CURLY, c == '$' && has(p + 1) && _s[p + 1] == '{' ? p + 2 : NONE);
            if (value) {
                int rule = R_ANY;
                const size_t w = word(p, &rule);
                consider(rule, w);
                consider(R_VALUE_END, lineEnd(blank));
            }
            consider(R_CONSTANT, constant(p));
            consider(R_NUMBER, number(p));
            if (value) {
                consider(R_OPERATOR, is(c, C_OPERATOR) ? tabs(p + 1) : NONE);
                consider(R_VALUE_EQUALS, c == '=' ? p + 1 : NONE);
                consider(R_VALUE_CHARS, charRun(p, false));
            } else {
                consider(R_SECTION_CHARS, charRun(p, true));
            }
            consider(R_QUOTE_OPEN, has(blank) && _s[blank] == '"' ? blank + 1 : NONE);
            consider(R_WHITESPACE, blank > p ? blank : NONE);
            if (value) {
                consider(R_COMMENT, comment(blank));
            }
            break;
        }
        case DoubleQuotes:
            consider(R_DOLLAR_CURLY, c == '$' && has(p + 1) && _s[p + 1] == '{' ? p + 2 : NONE);
            consider(R_QUOTE_CLOSE, c == '"' ? tabs(p + 1) : NONE);
            consider(R_QUOTED, p + 1);
            break;
        case VarName:
            consider(R_VARNAME, label(p));
            consider(R_VARNAME_END, c == '}' ? p + 1 : NONE);
            break;
        case SectionRaw: {
            consider(R_SECTION_END, c == ']' ? (lineEnd(tabs(p + 1)) != NONE ? lineEnd(tabs(p + 1)) : tabs(p + 1))
                                             : NONE);
            size_t i = p;
            while (has(i) && _s[i] != ']' && _s[i] != '\n' && _s[i] != '\r') {
                i++;
            }
            if (!has(i)) {
                _overrun = true;
            }
            consider(R_RAW_SECTION, i > p ? i : NONE);
            break;
        }
        case Raw:
            consider(R_RAW_VALUE, c != '\n' && c != '\r' && c != ';' && c != 0 ? p + 1 : NONE);
            consider(R_VALUE_END, lineEnd(blank));
            consider(R_EAT_WHITESPACE, blank > p ? blank : NONE);
            consider(R_COMMENT, comment(blank));
            break;
        }
        if (_overrun) {
            return T_END;
        }
        return act(best, p, bestEnd != NONE ? bestEnd : p + 1, v);
    }

    int act(int rule, size_t p, size_t end, Value *v)
    {
        _pos = end;
        switch (rule) {
        case R_SECTION_START:
            begin(_mode == KOVO_INI_SCANNER_RAW ? SectionRaw : SectionValue);
            return TC_SECTION;
        case R_SINGLE_QUOTED:
            return token(TC_RAW, v, text(p + 1, end - 1));
        case R_SECTION_END:
            begin(Initial);
            _line++;
            return ']';
        case R_OFFSET_START: {
            size_t from = p, to = end;
            while (from < to && isTab(_s[from])) {
                from++;
            }
            while (to > from && (isTab(_s[to - 1]) || _s[to - 1] == '[' || _s[to - 1] == '\n' || _s[to - 1] == '\r')) {
                to--;
            }
            begin(Offset);
            return token(TC_OFFSET, v, text(from, to));
        }
        case R_OFFSET_END:
            begin(Initial);
            return ']';
        case R_DOLLAR_CURLY:
            push(VarName);
            return TC_DOLLAR_CURLY;
        case R_VARNAME:
        case R_LABEL: {
            size_t from = p, to = end;
            while (from < to && isTab(_s[from])) {
                from++;
            }
            while (to > from && (isTab(_s[to - 1]) || _s[to - 1] == '\n' || _s[to - 1] == '\r')) {
                to--;
            }
            return token(rule == R_LABEL ? TC_LABEL : TC_VARNAME, v, text(from, to));
        }
        case R_VARNAME_END:
            pop();
            return '}';
        case R_TRUE:
            return token(BOOL_TRUE, v, "1");
        case R_FALSE:
            return token(BOOL_FALSE, v, std::string());
        case R_NULL:
            return token(NULL_NULL, v, std::string());
        case R_EQUALS:
            begin(_mode == KOVO_INI_SCANNER_RAW ? Raw : InValue);
            return '=';
        case R_RAW_VALUE: {
            size_t start = p;
            if (isTab(_s[start])) {
                start++;
            }
            std::string raw;
            _pos = rawValue(start, end, &raw);
            return token(TC_RAW, v, std::move(raw));
        }
        case R_RAW_SECTION:
            return token(TC_RAW, v, text(p, end));
        case R_VALUE_END:
        case R_LINE_END:
        case R_COMMENT:
            begin(Initial);
            _line++;
            return END_OF_LINE;
        case R_CONSTANT:
            return token(TC_CONSTANT, v, text(p, end));
        case R_NUMBER:
            return token(TC_NUMBER, v, text(p, end));
        case R_TOKEN:
        case R_OPERATOR:
            return _s[p];
        case R_VALUE_EQUALS:
            // "=" in a value ends it, and is read again as the start of a line.
            _pos = p;
            begin(Initial);
            return END_OF_LINE;
        case R_VALUE_CHARS:
        case R_SECTION_CHARS:
            return token(TC_STRING, v, text(p, end));
        case R_QUOTE_OPEN:
            push(DoubleQuotes);
            return '"';
        case R_QUOTE_CLOSE:
            pop();
            return '"';
        case R_QUOTED: {
            size_t to = quotedExtent(p);
            _pos = to;
            return token(TC_QUOTED_STRING, v, unescape(p, to));
        }
        case R_WHITESPACE:
            return token(TC_WHITESPACE, v, text(p, end));
        case R_EAT_WHITESPACE:
            return SKIP;
        default:
            // A character no rule takes ends a value; elsewhere it ends the input.
            if (_state == InValue || _state == Raw) {
                begin(Initial);
                return END_OF_LINE;
            }
            return T_END;
        }
    }

    const unsigned char *_s;
    size_t _n;
    int _mode;
    size_t _pos = 0;
    int _line = 1;
    State _state = Initial;
    std::vector<State> _stack;
    bool _overrun = false;
    bool _ended = false;
    Found _lf, _cr;
};

// An operand of a bit expression as C's atoi reads it.
int intValue(const Value &v)
{
    switch (v.kind) {
    case Value::Long:
        return int(uint32_t(uint64_t(v.number)));
    case Value::Double:
        // Out of range, as the machine's conversion gives it.
        return v.real > -2147483649.0 && v.real < 2147483648.0 ? int(v.real) : INT_MIN;
    default:
        return int(uint32_t(uint64_t(strtol(v.text.c_str(), nullptr, 10))));
    }
}

class Parser
{
public:
    static const int kMaxDepth = 64;

    Parser(Scanner &scanner, kovo_ini_parser_cb_t cb, void *arg) : _scanner(scanner), _cb(cb), _arg(arg) {}

    // False on a syntax error, which reason() gives.
    bool run()
    {
        for (;;) {
            Value first;
            int t = take(&first);
            switch (t) {
            case T_END:
                return true;
            case END_OF_LINE:
                break;
            case TC_SECTION: {
                Value name;
                if (!stringList(&name, false, true) || !expect(']')) {
                    return false;
                }
                emit(KOVO_INI_PARSER_SECTION, name, nullptr, nullptr);
                break;
            }
            case TC_LABEL:
                if (peek() == '=') {
                    take(nullptr);
                    Value value;
                    if (!stringOrValue(&value)) {
                        return false;
                    }
                    emit(KOVO_INI_PARSER_ENTRY, first, &value, nullptr);
                } else {
                    emit(KOVO_INI_PARSER_ENTRY, first, nullptr, nullptr);
                }
                break;
            case TC_OFFSET: {
                Value offset, value;
                if (!stringList(&offset, true, true) || !expect(']') || !expect('=') || !stringOrValue(&value)) {
                    return false;
                }
                emit(KOVO_INI_PARSER_POP_ENTRY, first, &value, &offset);
                break;
            }
            default:
                return unexpected(t);
            }
        }
    }

    const std::string &reason() const { return _reason; }

private:
    int peek()
    {
        if (!_peeked) {
            _next = _scanner.lex(&_nextValue);
            _peeked = true;
        }
        return _next;
    }

    int take(Value *v)
    {
        int t = peek();
        _peeked = false;
        if (v) {
            *v = std::move(_nextValue);
        }
        return t;
    }

    bool unexpected(int t)
    {
        _reason = "syntax error, unexpected " + tokenName(t);
        return false;
    }

    bool expect(int wanted)
    {
        int t = take(nullptr);
        return t == wanted || unexpected(t);
    }

    bool stringOrValue(Value *out)
    {
        int t = peek();
        if (t == BOOL_TRUE || t == BOOL_FALSE || t == NULL_NULL) {
            take(out);
            return true;
        }
        if (t == END_OF_LINE) {
            take(nullptr);
            *out = Value();
            return true;
        }
        return expr(out, 0);
    }

    // Binary operators all bind alike, from the left; ~ and ! bind tighter.
    bool expr(Value *out, int depth)
    {
        if (!unary(out, depth)) {
            return false;
        }
        for (int op = peek(); op == '|' || op == '&' || op == '^'; op = peek()) {
            take(nullptr);
            Value right;
            if (!unary(&right, depth)) {
                return false;
            }
            *out = apply(op, *out, &right);
        }
        return true;
    }

    bool unary(Value *out, int depth)
    {
        // Each level is a call, and the text comes from outside.
        if (depth > kMaxDepth) {
            _reason = "syntax error, expression nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        int t = peek();
        if (t == '~' || t == '!') {
            take(nullptr);
            Value operand;
            if (!unary(&operand, depth + 1)) {
                return false;
            }
            *out = apply(t, operand, nullptr);
            return true;
        }
        if (t == '(') {
            take(nullptr);
            return expr(out, depth + 1) && expect(')');
        }
        return stringList(out, true, false);
    }

    Value apply(int op, const Value &a, const Value *b)
    {
        int x = intValue(a);
        int y = b ? intValue(*b) : 0;
        int r = 0;
        switch (op) {
        case '|':
            r = x | y;
            break;
        case '&':
            r = x & y;
            break;
        case '^':
            r = x ^ y;
            break;
        case '~':
            r = ~x;
            break;
        case '!':
            r = !x;
            break;
        }
        return Value::of(std::to_string(r));
    }

    // Strings, numbers, blanks, constants (resolved when `constants`),
    // ${VAR} and double-quoted strings, joined; `mayBeEmpty` for a section
    // name and an offset.
    bool stringList(Value *out, bool constants, bool mayBeEmpty)
    {
        bool any = false;
        for (;;) {
            Value part;
            int t = peek();
            switch (t) {
            case TC_DOLLAR_CURLY:
                take(nullptr);
                if (!variable(&part)) {
                    return false;
                }
                break;
            case TC_CONSTANT:
                take(&part);
                if (constants) {
                    part = constantValue(part);
                }
                break;
            case TC_RAW:
            case TC_NUMBER:
            case TC_STRING:
            case TC_WHITESPACE:
                take(&part);
                break;
            case '"':
                take(nullptr);
                if (!quoted(&part)) {
                    return false;
                }
                break;
            default:
                if (!any && !mayBeEmpty) {
                    take(nullptr);
                    return unexpected(t);
                }
                if (!any) {
                    *out = Value();
                }
                return true;
            }
            if (!any) {
                *out = std::move(part);
                any = true;
            } else {
                *out = Value::of(out->asText() + part.asText());
            }
        }
    }

    bool quoted(Value *out)
    {
        std::string text;
        for (;;) {
            Value part;
            int t = take(&part);
            if (t == '"') {
                *out = Value::of(std::move(text));
                return true;
            }
            if (t == TC_DOLLAR_CURLY) {
                if (!variable(&part)) {
                    return false;
                }
            } else if (t != TC_QUOTED_STRING) {
                return unexpected(t);
            }
            text += part.text;
        }
    }

    // ${NAME}: the configuration's directive, else the environment's variable, else empty.
    bool variable(Value *out)
    {
        Value name;
        int t = take(&name);
        if (t != TC_VARNAME) {
            return unexpected(t);
        }
        if (!expect('}')) {
            return false;
        }
        kval *cfg = kovo_hash_str_find(php_ini_get_configuration_hash(), name.text.data(), name.text.size());
        if (cfg && KV_IS_STRING(cfg)) {
            *out = Value::of(std::string(KV_STRVAL(cfg), KV_STRLEN(cfg)));
        } else if (const char *env = getenv(name.text.c_str())) {
            *out = Value::of(env);
        } else {
            *out = Value();
        }
        return true;
    }

    static Value constantValue(const Value &name)
    {
        kval *c = kovo_get_constant_str(name.text.data(), name.text.size());
        if (!c) {
            return name;
        }
        kovo_string *s = kovo_val_get_string(c);
        Value v = Value::of(std::string(s->val, s->len));
        kovo_string_release(s);
        return v;
    }

    void emit(int type, const Value &a1, const Value *a2, const Value *a3)
    {
        kval k1, k2, k3;
        a1.toKval(&k1);
        if (a2) {
            a2->toKval(&k2);
        }
        if (a3) {
            a3->toKval(&k3);
        }
        _cb(&k1, a2 ? &k2 : nullptr, a3 ? &k3 : nullptr, type, _arg);
        kovo_val_release(&k1);
        if (a2) {
            kovo_val_release(&k2);
        }
        if (a3) {
            kovo_val_release(&k3);
        }
    }

    Scanner &_scanner;
    kovo_ini_parser_cb_t _cb;
    void *_arg;
    bool _peeked = false;
    int _next = T_END;
    Value _nextValue;
    std::string _reason;
};

// Parses; on a syntax error gives its reason and the line it was found on.
bool parse(const char *text, size_t size, int mode, kovo_ini_parser_cb_t cb, void *arg, std::string *reason,
           int *line)
{
    Scanner scanner(text, size, mode);
    Parser parser(scanner, cb, arg);
    if (parser.run()) {
        return true;
    }
    *reason = parser.reason();
    *line = scanner.line();
    return false;
}

int parseRaising(const char *text, size_t size, const char *filename, int mode, kovo_ini_parser_cb_t cb, void *arg)
{
    std::string reason;
    int line = 0;
    if (parse(text, size, mode, cb, arg, &reason, &line)) {
        return KOVO_SUCCESS;
    }
    kovo_error(E_WARNING, "%s in %s on line %d", reason.c_str(), filename ? filename : "Unknown", line);
    return KOVO_FAILURE;
}

} // namespace

int kovo_parse_ini_file(kovo_file_handle *fh, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg)
{
    (void)unbuffered_errors;
    FILE *fp = nullptr;
    bool opened = false;
    if (fh->type == KOVO_HANDLE_FP) {
        fp = fh->handle.fp;
    } else if (fh->type == KOVO_HANDLE_FILENAME && fh->filename) {
        fp = fopen(fh->filename, "r");
        opened = fp != nullptr;
    }
    if (!fp) {
        return KOVO_FAILURE;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        text.append(buf, n);
    }
    if (opened) {
        fclose(fp);
    }
    return parseRaising(text.data(), text.size(), fh->filename, scanner_mode, ini_parser_cb, arg);
}

int kovo_parse_ini_string(const char *str, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg)
{
    (void)unbuffered_errors;
    return parseRaising(str ? str : "", str ? strlen(str) : 0, nullptr, scanner_mode, ini_parser_cb, arg);
}

int kovo_parse_ini_text(const char *text, size_t size, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg,
                        char *error, size_t error_size)
{
    std::string reason;
    int line = 0;
    if (parse(text, size, scanner_mode, ini_parser_cb, arg, &reason, &line)) {
        return KOVO_SUCCESS;
    }
    if (error && error_size > 0) {
        snprintf(error, error_size, "%s", reason.c_str());
    }
    return KOVO_FAILURE;
}
