// The ini-file parser: sections, entries, array entries, quoted strings,
// constants, booleans, ${VAR} and bit expressions of numbers and constants.

#include "kovo_internal.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct Parser {
    const char *filename;
    int mode;
    kovo_ini_parser_cb_t cb;
    void *arg;
    int lineNo = 0;
    bool failed = false;
    bool tooDeep = false; // a value nested deeper than expressions may be
};

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) {
        b++;
    }
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) {
        e--;
    }
    return s.substr(b, e - b);
}

std::string expandVars(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
            size_t close = s.find('}', i + 2);
            if (close != std::string::npos) {
                std::string name = s.substr(i + 2, close - i - 2);
                kval *cfg = kovo_hash_str_find(php_ini_get_configuration_hash(), name.data(), name.size());
                const char *env = getenv(name.c_str());
                if (env) {
                    out += env;
                } else if (cfg && KV_IS_STRING(cfg)) {
                    out.append(KV_STRVAL(cfg), KV_STRLEN(cfg));
                }
                i = close;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Bit expressions: | ^ & ~ ! ( ) over numbers and constants. Nesting is
// bounded: each level is a call, and the text comes from outside.
struct Expr {
    static const int kMaxDepth = 64;
    const std::string& s;
    size_t p = 0;
    int depth = 0;
    bool tooDeep = false;
    explicit Expr(const std::string& text) : s(text) {}
    struct Level {
        Expr& e;
        explicit Level(Expr& expr) : e(expr) { e.depth++; }
        ~Level() { e.depth--; }
    };
    void ws()
    {
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) {
            p++;
        }
    }
    kovo_long atom()
    {
        Level level(*this);
        if (depth > kMaxDepth) {
            tooDeep = true;
            p = s.size(); // nothing more is read
            return 0;
        }
        ws();
        if (p < s.size() && s[p] == '(') {
            p++;
            kovo_long v = orExpr();
            ws();
            if (p < s.size() && s[p] == ')') {
                p++;
            }
            return v;
        }
        if (p < s.size() && s[p] == '~') {
            p++;
            return ~atom();
        }
        if (p < s.size() && s[p] == '!') {
            p++;
            return !atom();
        }
        size_t b = p;
        while (p < s.size() && (isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_' || s[p] == '.' || s[p] == '-')) {
            p++;
        }
        std::string word = s.substr(b, p - b);
        if (word.empty()) {
            return 0;
        }
        if (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-') {
            return kovo_long(strtoll(word.c_str(), nullptr, 0));
        }
        kval *c = kovo_get_constant_str(word.data(), word.size());
        return c ? kovo_val_get_long(c) : 0;
    }
    kovo_long andExpr()
    {
        kovo_long v = atom();
        for (ws(); p < s.size() && s[p] == '&'; ws()) {
            p++;
            v &= atom();
        }
        return v;
    }
    kovo_long xorExpr()
    {
        kovo_long v = andExpr();
        for (ws(); p < s.size() && s[p] == '^'; ws()) {
            p++;
            v ^= andExpr();
        }
        return v;
    }
    kovo_long orExpr()
    {
        kovo_long v = xorExpr();
        for (ws(); p < s.size() && s[p] == '|'; ws()) {
            p++;
            v |= xorExpr();
        }
        return v;
    }
};

// The value of an unquoted piece in normal mode.
std::string plainValue(const std::string& raw, int mode, bool *isNull, bool *isBool, bool *boolValue, bool *tooDeep)
{
    std::string v = trim(raw);
    if (mode == KOVO_INI_SCANNER_RAW) {
        return v;
    }
    std::string lower = v;
    for (auto& c : lower) {
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "true" || lower == "on" || lower == "yes") {
        *isBool = true;
        *boolValue = true;
        return "1";
    }
    if (lower == "false" || lower == "off" || lower == "no" || lower == "none") {
        *isBool = true;
        *boolValue = false;
        return "";
    }
    if (lower == "null") {
        *isNull = true;
        return "";
    }
    v = expandVars(v);
    if (v.find_first_of("|&^~!()") != std::string::npos) {
        Expr e(v);
        kovo_long r = e.orExpr();
        *tooDeep = *tooDeep || e.tooDeep;
        return std::to_string(static_cast<long long>(r));
    }
    if (!v.empty() && (isalpha(static_cast<unsigned char>(v[0])) || v[0] == '_')) {
        kval *c = kovo_get_constant_str(v.data(), v.size());
        if (c) {
            kovo_string *s = kovo_val_get_string(c);
            std::string r(s->val, s->len);
            kovo_string_release(s);
            return r;
        }
    }
    return v;
}

// Splits the value part into quoted and plain pieces and joins them.
bool parseValue(Parser& p, const std::string& text, std::string *out, bool *isNull, bool *isBool, bool *boolValue)
{
    std::string result;
    std::string plain;
    size_t i = 0;
    bool anyQuoted = false;
    while (i < text.size()) {
        char c = text[i];
        if (c == ';' ) {
            break; // comment
        }
        if (c == '"' || (c == '\'' && p.mode != KOVO_INI_SCANNER_RAW)) {
            if (!trim(plain).empty()) {
                result += plainValue(plain, p.mode, isNull, isBool, boolValue, &p.tooDeep);
            }
            plain.clear();
            char quote = c;
            i++;
            std::string q;
            bool closed = false;
            while (i < text.size()) {
                if (quote == '"' && text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    q += text[i + 1];
                    i += 2;
                    continue;
                }
                if (text[i] == quote) {
                    closed = true;
                    i++;
                    break;
                }
                q += text[i++];
            }
            if (!closed) {
                return false;
            }
            result += quote == '"' && p.mode != KOVO_INI_SCANNER_RAW ? expandVars(q) : q;
            anyQuoted = true;
            continue;
        }
        plain += c;
        i++;
    }
    if (!trim(plain).empty() || !anyQuoted) {
        std::string pv = plainValue(plain, p.mode, isNull, isBool, boolValue, &p.tooDeep);
        if (anyQuoted && (*isNull || *isBool)) {
            *isNull = *isBool = false;
        }
        result += pv;
    }
    if (anyQuoted) {
        *isNull = false;
        *isBool = false;
    }
    *out = result;
    return !p.tooDeep;
}

void emit(Parser& p, int type, const std::string& a1, const std::string *a2, const std::string *a3, bool isNull,
          bool isBool, bool boolValue)
{
    kval k1, k2, k3;
    kovo_val_stringl(&k1, a1.data(), a1.size());
    kval *p2 = nullptr;
    kval *p3 = nullptr;
    if (a2) {
        if (p.mode == KOVO_INI_SCANNER_TYPED && isNull) {
            KVAL_NULL(&k2);
        } else if (p.mode == KOVO_INI_SCANNER_TYPED && isBool) {
            KVAL_BOOL(&k2, boolValue);
        } else {
            kovo_val_stringl(&k2, a2->data(), a2->size());
        }
        p2 = &k2;
    }
    if (a3) {
        kovo_val_stringl(&k3, a3->data(), a3->size());
        p3 = &k3;
    }
    p.cb(&k1, p2, p3, type, p.arg);
    kovo_val_release(&k1);
    if (p2) {
        kovo_val_release(&k2);
    }
    if (p3) {
        kovo_val_release(&k3);
    }
}

void syntaxError(Parser& p, bool unbuffered)
{
    p.failed = true;
    (void)unbuffered;
    if (p.tooDeep) {
        kovo_error(E_WARNING, "syntax error, expression nested deeper than %d levels in %s on line %d",
                   Expr::kMaxDepth, p.filename ? p.filename : "Unknown", p.lineNo);
        return;
    }
    kovo_error(E_WARNING, "syntax error in %s on line %d", p.filename ? p.filename : "Unknown", p.lineNo);
}

int parseText(const std::string& text, const char *filename, kovo_bool unbuffered, int mode, kovo_ini_parser_cb_t cb, void *arg)
{
    Parser p;
    p.filename = filename;
    p.mode = mode;
    p.cb = cb;
    p.arg = arg;
    size_t pos = 0;
    while (pos <= text.size() && !p.failed) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        p.lineNo++;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            continue;
        }
        if (t[0] == '[') {
            size_t close = t.find(']');
            if (close == std::string::npos) {
                syntaxError(p, unbuffered);
                break;
            }
            emit(p, KOVO_INI_PARSER_SECTION, trim(t.substr(1, close - 1)), nullptr, nullptr, false, false, false);
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            syntaxError(p, unbuffered);
            break;
        }
        std::string name = trim(t.substr(0, eq));
        if (name.empty()) {
            syntaxError(p, unbuffered);
            break;
        }
        std::string value;
        bool isNull = false, isBool = false, boolValue = false;
        if (!parseValue(p, t.substr(eq + 1), &value, &isNull, &isBool, &boolValue)) {
            syntaxError(p, unbuffered);
            break;
        }
        size_t br = name.find('[');
        if (br != std::string::npos && name.back() == ']') {
            std::string base = trim(name.substr(0, br));
            std::string key = trim(name.substr(br + 1, name.size() - br - 2));
            emit(p, KOVO_INI_PARSER_POP_ENTRY, base, &value, key.empty() ? nullptr : &key, isNull, isBool, boolValue);
        } else {
            emit(p, KOVO_INI_PARSER_ENTRY, name, &value, nullptr, isNull, isBool, boolValue);
        }
    }
    return p.failed ? KOVO_FAILURE : KOVO_SUCCESS;
}

} // namespace

int kovo_parse_ini_file(kovo_file_handle *fh, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg)
{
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
    return parseText(text, fh->filename, unbuffered_errors, scanner_mode, ini_parser_cb, arg);
}

int kovo_parse_ini_string(const char *str, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg)
{
    return parseText(str ? str : "", nullptr, unbuffered_errors, scanner_mode, ini_parser_cb, arg);
}
