// The unserializer: serialize() text back into a value.
//
// The texts come from outside the process (stored request data, cache
// stores), so nothing in them is trusted: lengths and counts are checked
// against the bytes that are left before anything is allocated, nesting is
// bounded, keys must be unique, and back-references may only point at values
// that are complete. With objects refused, any object in the text fails the
// whole value.

#include "kovo_internal.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// Deeper texts are refused; the serializer writes at most 257 levels.
const int kMaxDepth = 1024;
// The shortest element of an array or object: an integer key and "N;".
const size_t kMinElementBytes = 6;

// Where a value lives: a bucket of a table (bucket positions stay put while
// nothing is deleted) or, without a table, the caller's result.
struct Slot {
    kovo_hash_table *ht;
    uint32_t idx;
    bool open; // an array or object still being filled
};

} // namespace

struct php_unserialize_data {
    std::vector<Slot> slots; // back-reference targets, numbered from 1
    kval *top;
    kovo_bool refuse_objects;
};

namespace {

class Reader
{
public:
    Reader(const unsigned char *p, const unsigned char *max, php_unserialize_data *state)
        : _p(p), _max(max), _state(state)
    {
    }

    const unsigned char *pos() const { return _p; }
    bool value(kval *out, Slot where, int depth);
    // A top-level "s:" text, the commonest stored value: the string alone,
    // without the table of back-reference targets (nothing can follow it).
    bool loneString(kval *out)
    {
        if (left() < 2 || _p[0] != 's' || _p[1] != ':') {
            return false;
        }
        // Up to 17 digits of length, then ':"', the bytes and '";', in one
        // pass; any other form takes the general way, which says why not.
        const unsigned char *digits = _p + 2;
        const unsigned char *stop = size_t(_max - digits) > 17 ? digits + 17 : _max;
        const unsigned char *p = digits;
        size_t len = 0;
        for (; p < stop; p++) {
            const unsigned d = unsigned(*p - '0');
            if (d > 9u) {
                break;
            }
            len = len * 10 + d;
        }
        if (p == digits || p == stop) {
            _p = digits;
            return string(out, false);
        }
        const unsigned char *bytes = p + 2;
        if (*p != ':' || _max - p < 2 || p[1] != '"') {
            return false;
        }
        const size_t room = size_t(_max - bytes);
        if (len > room || room - len < 2 || bytes[len] != '"' || bytes[len + 1] != ';') {
            return false;
        }
        KVAL_STR(out, kovo_string_init(reinterpret_cast<const char *>(bytes), len, 0));
        _p = bytes + len + 2;
        return true;
    }

private:
    size_t left() const { return size_t(_max - _p); }
    bool expect(char c)
    {
        if (_p >= _max || *_p != static_cast<unsigned char>(c)) {
            return false;
        }
        _p++;
        return true;
    }
    // Digits up to the terminator, with an optional sign; false on overflow.
    bool integer(char end, kovo_long *out, bool allowSign);
    bool length(char end, size_t *out);
    bool number(kval *out);
    bool string(kval *out, bool escaped);
    bool key(kval *out);
    bool table(kovo_hash_table *ht, size_t count, int depth, bool object, uint32_t keepFirst);
    bool array(kval *out, int depth);
    bool object(kval *out, int depth);
    bool backReference(kval *out, bool reference);
    kval *resolve(const Slot& s) const
    {
        return s.ht ? &s.ht->buckets[s.idx].val : _state->top;
    }

    const unsigned char *_p;
    const unsigned char *_max;
    php_unserialize_data *_state;
};

bool Reader::integer(char end, kovo_long *out, bool allowSign)
{
    bool negative = false;
    if (allowSign && _p < _max && (*_p == '-' || *_p == '+')) {
        negative = *_p == '-';
        _p++;
    }
    const unsigned char *start = _p;
    kovo_ulong v = 0;
    const kovo_ulong limit = negative ? kovo_ulong(INT64_MAX) + 1 : kovo_ulong(INT64_MAX);
    // v * 10 + d stays within limit while v is below limit / 10, or equal
    // to it with d at most limit % 10: no division per digit.
    const kovo_ulong cutoff = limit / 10;
    const kovo_ulong lastDigit = limit % 10;
    while (_p < _max && *_p >= '0' && *_p <= '9') {
        kovo_ulong d = kovo_ulong(*_p - '0');
        if (v >= cutoff && (v > cutoff || d > lastDigit)) {
            return false;
        }
        v = v * 10 + d;
        _p++;
    }
    if (_p == start || !expect(end)) {
        return false;
    }
    *out = negative ? kovo_long(0 - v) : kovo_long(v);
    return true;
}

bool Reader::length(char end, size_t *out)
{
    // Up to 18 digits cannot overflow: read without the checks (every string,
    // array and object passes here); more take the checked way.
    const unsigned char *p = _p;
    const unsigned char *stop = size_t(_max - p) > 18 ? p + 18 : _max;
    size_t v = 0;
    while (p < stop && unsigned(*p - '0') <= 9u) {
        v = v * 10 + size_t(*p - '0');
        p++;
    }
    if (p == stop && stop != _max) {
        kovo_long checked;
        if (!integer(end, &checked, false)) {
            return false;
        }
        *out = size_t(checked);
        return true;
    }
    if (p == _p || p >= _max || *p != static_cast<unsigned char>(end)) {
        return false;
    }
    _p = p + 1;
    *out = v;
    return true;
}

bool Reader::number(kval *out)
{
    const unsigned char *start = _p;
    const unsigned char *semi = static_cast<const unsigned char *>(memchr(_p, ';', left()));
    if (!semi || semi == start) {
        return false;
    }
    size_t n = size_t(semi - start);
    const char *text = reinterpret_cast<const char *>(start);
    double d;
    if (n == 3 && memcmp(text, "INF", 3) == 0) {
        d = INFINITY;
    } else if (n == 4 && memcmp(text, "-INF", 4) == 0) {
        d = -INFINITY;
    } else if (n == 3 && memcmp(text, "NAN", 3) == 0) {
        d = NAN;
    } else {
        // Only plain decimal forms: strtod alone would take hex, "inf" and blanks.
        if (n > 64) {
            return false;
        }
        char buf[65];
        for (size_t i = 0; i < n; i++) {
            char c = text[i];
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
                return false;
            }
            buf[i] = c;
        }
        buf[n] = '\0';
        char *end = nullptr;
        errno = 0;
        d = strtod(buf, &end);
        if (end != buf + n) {
            return false;
        }
    }
    _p = semi + 1;
    KVAL_DOUBLE(out, d);
    return true;
}

bool Reader::string(kval *out, bool escaped)
{
    size_t len;
    if (!length(':', &len) || !expect('"')) {
        return false;
    }
    // The bytes, the closing quote and ";" must all be there.
    if (len > left() || left() - len < 2) {
        return false;
    }
    if (!escaped) {
        if (_p[len] != '"' || _p[len + 1] != ';') {
            return false;
        }
        KVAL_STR(out, kovo_string_init(reinterpret_cast<const char *>(_p), len, 0));
        _p += len + 2;
        return true;
    }
    // "S:" strings: len bytes after decoding, "\xx" standing for one byte.
    kovo_string *s = kovo_string_alloc(len, 0);
    for (size_t i = 0; i < len; i++) {
        if (_p >= _max) {
            kovo_string_release(s);
            return false;
        }
        if (*_p == '\\') {
            if (left() < 3 || kovo_hex_digit(_p[1]) < 0 || kovo_hex_digit(_p[2]) < 0) {
                kovo_string_release(s);
                return false;
            }
            s->val[i] = char(kovo_hex_digit(_p[1]) * 16 + kovo_hex_digit(_p[2]));
            _p += 3;
        } else {
            s->val[i] = char(*_p++);
        }
    }
    s->val[len] = '\0';
    if (left() < 2 || _p[0] != '"' || _p[1] != ';') {
        kovo_string_release(s);
        return false;
    }
    _p += 2;
    KVAL_STR(out, s);
    return true;
}

bool Reader::key(kval *out)
{
    if (left() < 2 || _p[1] != ':') {
        return false;
    }
    unsigned char kind = *_p;
    _p += 2;
    if (kind == 'i') {
        kovo_long l;
        if (!integer(';', &l, true)) {
            return false;
        }
        KVAL_LONG(out, l);
        return true;
    }
    if (kind == 's' || kind == 'S') {
        return string(out, kind == 'S');
    }
    return false;
}

// Reads `count` key/value pairs into `ht`. Duplicate keys are refused: a
// replaced value could hold back-reference targets. For objects, the first
// `keepFirst` buckets are the class's default properties, which the text may
// replace once each.
bool Reader::table(kovo_hash_table *ht, size_t count, int depth, bool object, uint32_t keepFirst)
{
    std::vector<bool> replaced(keepFirst, false);
    for (size_t i = 0; i < count; i++) {
        kval k;
        if (!key(&k)) {
            return false;
        }
        kval *existing;
        kovo_ulong h = 0;
        bool isLong = KV_IS_LONG(&k);
        if (isLong) {
            h = kovo_ulong(KV_LVAL(&k));
            existing = kovo_hash_index_find(ht, h);
        } else if (!object && kovo_handle_numeric_str(KV_STRVAL(&k), KV_STRLEN(&k), &h)) {
            // Array keys follow the symbol-table rule: "5" is the integer key 5.
            isLong = true;
            kovo_val_release(&k);
            KVAL_LONG(&k, kovo_long(h));
            existing = kovo_hash_index_find(ht, h);
        } else {
            existing = kovo_hash_find(ht, KV_STR(&k));
        }
        kval placeholder;
        KVAL_NULL(&placeholder);
        kval *slotVal;
        if (existing) {
            uint32_t at = uint32_t(reinterpret_cast<kovo_bucket *>(existing) - ht->buckets);
            if (at >= keepFirst || replaced[at]) {
                kovo_val_release(&k);
                return false;
            }
            replaced[at] = true;
            kovo_val_release(existing);
            KVAL_NULL(existing);
            slotVal = existing;
        } else {
            slotVal = isLong ? kovo_hash_index_update(ht, h, &placeholder) : kovo_hash_update(ht, KV_STR(&k), &placeholder);
        }
        kovo_val_release(&k);
        // The value is built in its bucket, so that back-references to it
        // resolve; nothing is added to `ht` while it is read.
        Slot where{ht, uint32_t(reinterpret_cast<kovo_bucket *>(slotVal) - ht->buckets), false};
        if (!value(slotVal, where, depth + 1)) {
            return false;
        }
    }
    return true;
}

bool Reader::array(kval *out, int depth)
{
    size_t count;
    if (!length(':', &count) || !expect('{')) {
        return false;
    }
    if (count > left() / kMinElementBytes) {
        return false;
    }
    kovo_hash_table *ht = kovo_new_array(uint32_t(count));
    KVAL_ARR(out, ht);
    size_t self = _state->slots.size() - 1;
    bool ok = table(ht, count, depth, false, 0) && expect('}');
    _state->slots[self].open = false;
    return ok;
}

kovo_class_entry *incompleteClass()
{
    static const char name[] = "__PHP_Incomplete_Class";
    kovo_class_entry *ce = kovo_lookup_class_str(name, sizeof name - 1);
    if (!ce) {
        kovo_class_entry tmpl;
        kovo_init_class_entry(&tmpl, name, sizeof name - 1, nullptr);
        ce = kovo_register_internal_class(&tmpl);
    }
    return ce;
}

bool Reader::object(kval *out, int depth)
{
    if (_state->refuse_objects) {
        return false;
    }
    size_t nameLen;
    if (!length(':', &nameLen) || !expect('"') || nameLen == 0 || nameLen > left() || left() - nameLen < 2) {
        return false;
    }
    const char *name = reinterpret_cast<const char *>(_p);
    for (size_t i = 0; i < nameLen; i++) {
        unsigned char c = _p[i];
        if (!(c == '_' || c == '\\' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    _p += nameLen;
    if (!expect('"') || !expect(':')) {
        return false;
    }
    size_t count;
    if (!length(':', &count) || !expect('{') || count > left() / kMinElementBytes) {
        return false;
    }
    kovo_class_entry *ce = kovo_lookup_class_str(name, nameLen);
    bool incomplete = ce == nullptr;
    if (incomplete) {
        ce = incompleteClass();
    }
    kovo_object_init_ex(out, ce);
    kovo_object *o = KV_OBJ(out);
    if (incomplete) {
        // Keeps the class name, as the engine does for classes it does not know.
        kval cls;
        kovo_val_stringl(&cls, name, nameLen);
        kovo_hash_str_update(o->properties, "__PHP_Incomplete_Class_Name", 27, &cls);
    }
    size_t self = _state->slots.size() - 1;
    bool ok = table(o->properties, count, depth, true, o->properties->used) && expect('}');
    _state->slots[self].open = false;
    return ok;
}

// A value copied into a table's bucket keeps the bucket's link in its chain
// of the table's index (a whole copy would take the source's).
void copyInto(kval *out, const kval *v)
{
    const uint32_t link = out->u2.next;
    kovo_val_copy(out, v);
    out->u2.next = link;
}

bool Reader::backReference(kval *out, bool reference)
{
    kovo_long n;
    if (!integer(';', &n, false) || n < 1 || size_t(n) > _state->slots.size()) {
        return false;
    }
    Slot& target = _state->slots[size_t(n) - 1];
    kval *v = resolve(target);
    if (target.open) {
        // Only an object may be shared while it is being filled (an object
        // holding itself); anything else would make a cycle of values.
        if (reference || !KV_IS_OBJECT(kovo_val_deref(v))) {
            return false;
        }
    }
    if (KV_IS_UNDEF(v)) {
        return false;
    }
    if (reference) {
        kovo_val_make_ref(v);
        copyInto(out, v);
        return true;
    }
    v = kovo_val_deref(v);
    if (KV_IS_ARRAY(v)) {
        KVAL_ARR(out, kovo_array_dup(KV_ARR(v)));
    } else {
        copyInto(out, v);
    }
    return true;
}

bool Reader::value(kval *out, Slot where, int depth)
{
    if (depth > kMaxDepth || left() < 2) {
        return false;
    }
    unsigned char kind = *_p;
    if (kind == 'N') {
        if (_p[1] != ';') {
            return false;
        }
        _p += 2;
        KVAL_NULL(out);
        _state->slots.push_back(where);
        return true;
    }
    if (_p[1] != ':') {
        return false;
    }
    _p += 2;
    if (kind == 'R' || kind == 'r') {
        // "R:" is not itself a target of later back-references; "r:" is.
        if (!backReference(out, kind == 'R')) {
            return false;
        }
        if (kind == 'r') {
            _state->slots.push_back(where);
        }
        return true;
    }
    // Containers are numbered before their elements.
    _state->slots.push_back(where);
    switch (kind) {
    case 'b': {
        if (left() < 2 || (_p[0] != '0' && _p[0] != '1') || _p[1] != ';') {
            return false;
        }
        KVAL_BOOL(out, _p[0] == '1');
        _p += 2;
        return true;
    }
    case 'i': {
        kovo_long l;
        if (!integer(';', &l, true)) {
            return false;
        }
        KVAL_LONG(out, l);
        return true;
    }
    case 'd':
        return number(out);
    case 's':
    case 'S':
        return string(out, kind == 'S');
    case 'a':
        _state->slots.back().open = true;
        return array(out, depth);
    case 'O':
        _state->slots.back().open = true;
        return object(out, depth);
    default:
        // "C:" (a class's own format) and anything unknown.
        return false;
    }
}

} // namespace

// One state is kept for the next call (as the engine keeps its
// unserializer's state between calls); a nested call gets its own.
static php_unserialize_data *s_spareUnserializeState = nullptr;

php_unserialize_data_t php_var_unserialize_init(void)
{
    php_unserialize_data *d = s_spareUnserializeState;
    if (d) {
        s_spareUnserializeState = nullptr;
    } else {
        d = new php_unserialize_data;
    }
    d->top = nullptr;
    d->refuse_objects = 0;
    return d;
}

void php_var_unserialize_destroy(php_unserialize_data_t d)
{
    if (!d) {
        return;
    }
    if (s_spareUnserializeState) {
        delete d;
        return;
    }
    d->slots.clear();
    s_spareUnserializeState = d;
}

void php_var_unserialize_refuse_objects(php_unserialize_data_t d, kovo_bool refuse)
{
    if (d) {
        d->refuse_objects = refuse;
    }
}

int php_var_unserialize(kval *rval, const unsigned char **p, const unsigned char *max, php_unserialize_data_t *var_hash)
{
    KVAL_UNDEF(rval);
    if (!p || !*p || !max || *p >= max) {
        return 0;
    }
    if (max - *p > 2 && (*p)[0] == 's' && (*p)[1] == ':') {
        // A lone string, the commonest stored value, refers to nothing and
        // nothing refers to it: no table of targets to set up.
        Reader reader(*p, max, nullptr);
        if (!reader.loneString(rval)) {
            KVAL_UNDEF(rval);
            return 0;
        }
        *p = reader.pos();
        return 1;
    }
    php_unserialize_data local;
    local.refuse_objects = 0;
    php_unserialize_data *state = var_hash && *var_hash ? *var_hash : &local;
    // Targets of earlier values in the same state stay valid only while their
    // values live; each top-level value starts a table of its own.
    state->slots.clear();
    state->top = rval;
    Reader reader(*p, max, state);
    // The result is built in place so that back-references to it resolve.
    bool ok = reader.value(rval, Slot{nullptr, 0, false}, 0);
    state->slots.clear();
    state->top = nullptr;
    if (!ok) {
        kovo_val_release(rval);
        KVAL_UNDEF(rval);
        return 0;
    }
    *p = reader.pos();
    return 1;
}
