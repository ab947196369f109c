// Engine strings: counted, with a cached hash; interned strings are shared
// and never freed.

#include "kovo_internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>
#include <string>

namespace {

// Never destroyed: a process that ends without an engine shutdown still holds
// its interned strings to the end (and static destructors may use them).
std::unordered_map<std::string, kovo_string *> &internedTable()
{
    static auto *table = new std::unordered_map<std::string, kovo_string *>;
    return *table;
}

// The empty string lives in static storage: it outlives every engine start
// and shutdown, so pointers to it cached anywhere stay good.
kovo_string g_empty = {{1, KOVO_IS_STRING | KOVO_GC_PERSISTENT | KOVO_GC_INTERNED}, 0, 0, {0}};

kovo_string *makeInterned(const char *str, size_t len)
{
    if (len == 0) {
        return kovo_empty_string();
    }
    std::string key(str, len);
    auto &table = internedTable();
    auto it = table.find(key);
    if (it != table.end()) {
        return it->second;
    }
    kovo_string *s = kovo_string_init(str, len, 1);
    s->gc.type_info |= KOVO_GC_INTERNED;
    s->gc.refcount = 1;
    kovo_string_hash_val(s);
    table.emplace(std::move(key), s);
    return s;
}

} // namespace

kovo_ulong kovo_hash_func(const char *str, size_t len)
{
    // Multiplicative hash over the bytes; the top bit is set so that 0 can
    // mean "not computed".
    // Eight bytes a round: the same value in fewer steps (every directive,
    // function and variable lookup by name hashes its name).
    kovo_ulong h = 5381;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    for (; len >= 8; len -= 8, p += 8) {
        h = h * 33 + p[0];
        h = h * 33 + p[1];
        h = h * 33 + p[2];
        h = h * 33 + p[3];
        h = h * 33 + p[4];
        h = h * 33 + p[5];
        h = h * 33 + p[6];
        h = h * 33 + p[7];
    }
    for (; len > 0; len--, p++) {
        h = h * 33 + *p;
    }
    return h | 0x8000000000000000ULL;
}

kovo_string *kovo_string_alloc(size_t len, int persistent)
{
    kovo_string *s = static_cast<kovo_string *>(pemalloc(offsetof(kovo_string, val) + len + 1, persistent));
    s->gc.refcount = 1;
    s->gc.type_info = KOVO_IS_STRING | (persistent ? KOVO_GC_PERSISTENT : 0);
    s->h = 0;
    s->len = len;
    return s;
}

kovo_string *kovo_string_init(const char *str, size_t len, int persistent)
{
    kovo_string *s = kovo_string_alloc(len, persistent);
    if (len) {
        memcpy(s->val, str, len);
    }
    s->val[len] = '\0';
    return s;
}

kovo_string *kovo_string_realloc(kovo_string *s, size_t len, int persistent)
{
    if (KSTR_IS_INTERNED(s) || s->gc.refcount > 1) {
        kovo_string *n = kovo_string_alloc(len, persistent);
        memcpy(n->val, s->val, (len < s->len ? len : s->len) + 1);
        n->val[len] = '\0';
        kovo_string_release(s);
        return n;
    }
    s = static_cast<kovo_string *>(perealloc(s, offsetof(kovo_string, val) + len + 1, persistent));
    s->len = len;
    s->h = 0;
    s->val[len] = '\0';
    return s;
}

kovo_string *kovo_string_copy(kovo_string *s)
{
    if (!KSTR_IS_INTERNED(s)) {
        s->gc.refcount++;
    }
    return s;
}

kovo_string *kovo_string_dup(kovo_string *s, int persistent)
{
    if (KSTR_IS_INTERNED(s)) {
        return s;
    }
    return kovo_string_init(s->val, s->len, persistent);
}

void kovo_string_release(kovo_string *s)
{
    if (!s || KSTR_IS_INTERNED(s)) {
        return;
    }
    if (--s->gc.refcount == 0) {
        pefree(s, KSTR_IS_PERSISTENT(s));
    }
}

uint32_t kovo_string_addref(kovo_string *s)
{
    if (KSTR_IS_INTERNED(s)) {
        return 1;
    }
    return ++s->gc.refcount;
}

uint32_t kovo_string_delref(kovo_string *s)
{
    if (KSTR_IS_INTERNED(s)) {
        return 1;
    }
    return --s->gc.refcount;
}

kovo_ulong kovo_string_hash_val(kovo_string *s)
{
    if (!s->h) {
        s->h = kovo_hash_func(s->val, s->len);
    }
    return s->h;
}

int kovo_string_equals(const kovo_string *a, const kovo_string *b)
{
    return a == b || (a->len == b->len && memcmp(a->val, b->val, a->len) == 0);
}

int kovo_string_equals_literal_ci(const kovo_string *s, const char *lit)
{
    size_t len = strlen(lit);
    return s->len == len && strncasecmp(s->val, lit, len) == 0;
}

kovo_string *kovo_new_interned_string(kovo_string *s)
{
    if (KSTR_IS_INTERNED(s)) {
        return s;
    }
    kovo_string *interned = makeInterned(s->val, s->len);
    kovo_string_release(s);
    return interned;
}

kovo_string *kovo_string_init_interned(const char *str, size_t len, int)
{
    return makeInterned(str, len);
}

char *kovo_str_tolower(char *str, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        if (c >= 'A' && c <= 'Z') {
            str[i] = char(c + ('a' - 'A'));
        }
    }
    return str;
}

char *kovo_str_tolower_copy(char *dest, const char *source, size_t length)
{
    memcpy(dest, source, length);
    dest[length] = '\0';
    return kovo_str_tolower(dest, length);
}

kovo_string *kovo_string_tolower(kovo_string *s)
{
    for (size_t i = 0; i < s->len; i++) {
        unsigned char c = static_cast<unsigned char>(s->val[i]);
        if (c >= 'A' && c <= 'Z') {
            kovo_string *r = kovo_string_init(s->val, s->len, 0);
            kovo_str_tolower(r->val + i, r->len - i);
            return r;
        }
    }
    return kovo_string_copy(s);
}

kovo_string *kovo_long_to_str(kovo_long num)
{
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(num));
    return kovo_string_init(buf, size_t(n), 0);
}

kovo_string *kovo_double_to_str(double num, int precision)
{
    char buf[64];
    size_t n = kovo_format_double(buf, sizeof buf, num, precision, 'E');
    return kovo_string_init(buf, n, 0);
}

kovo_string *kovo_empty_string(void)
{
    if (!g_empty.h) {
        g_empty.h = kovo_hash_func("", 0);
    }
    return &g_empty;
}

void kovo_interned_strings_free()
{
    auto& table = internedTable();
    for (auto& entry : table) {
        pefree(entry.second, 1);
    }
    std::unordered_map<std::string, kovo_string *>().swap(table);
}
