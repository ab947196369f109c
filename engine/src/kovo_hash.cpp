// Ordered hash tables: buckets in insertion order plus a chained index.

#include "kovo_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t kMinSize = 8;

inline int isPersistent(const kovo_hash_table *ht)
{
    return (ht->flags & KOVO_HASH_PERSISTENT) ? 1 : 0;
}

uint32_t roundSize(uint32_t hint)
{
    uint32_t size = kMinSize;
    while (size < hint && size < 0x40000000u) {
        size <<= 1;
    }
    return size;
}

void allocate(kovo_hash_table *ht)
{
    int p = isPersistent(ht);
    ht->buckets = static_cast<kovo_bucket *>(pemalloc(sizeof(kovo_bucket) * ht->size, p));
    ht->index = static_cast<uint32_t *>(pemalloc(sizeof(uint32_t) * ht->size, p));
    memset(ht->index, 0xff, sizeof(uint32_t) * ht->size);
    ht->flags |= KOVO_HASH_INITIALIZED;
}

void rehash(kovo_hash_table *ht, uint32_t newSize)
{
    int p = isPersistent(ht);
    kovo_bucket *nb = static_cast<kovo_bucket *>(pemalloc(sizeof(kovo_bucket) * newSize, p));
    uint32_t *ni = static_cast<uint32_t *>(pemalloc(sizeof(uint32_t) * newSize, p));
    memset(ni, 0xff, sizeof(uint32_t) * newSize);
    uint32_t j = 0;
    uint32_t newPos = KOVO_HASH_INVALID_IDX;
    for (uint32_t i = 0; i < ht->used; i++) {
        kovo_bucket *b = ht->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        if (i == ht->pos) {
            newPos = j;
        }
        nb[j] = *b;
        uint32_t slot = uint32_t(nb[j].h) & (newSize - 1);
        nb[j].val.u2.next = ni[slot];
        ni[slot] = j;
        j++;
    }
    pefree(ht->buckets, p);
    pefree(ht->index, p);
    ht->buckets = nb;
    ht->index = ni;
    ht->size = newSize;
    ht->used = j;
    ht->pos = newPos == KOVO_HASH_INVALID_IDX ? j : newPos;
}

void ensureRoom(kovo_hash_table *ht)
{
    if (!(ht->flags & KOVO_HASH_INITIALIZED)) {
        allocate(ht);
        return;
    }
    if (ht->used < ht->size) {
        return;
    }
    if (ht->count < ht->used - ht->used / 4) {
        rehash(ht, ht->size); // enough holes: compact in place
    } else {
        rehash(ht, ht->size * 2);
    }
}

kovo_bucket *findStr(const kovo_hash_table *ht, const char *key, size_t len, kovo_ulong h)
{
    if (!(ht->flags & KOVO_HASH_INITIALIZED)) {
        return nullptr;
    }
    uint32_t idx = ht->index[uint32_t(h) & (ht->size - 1)];
    while (idx != KOVO_HASH_INVALID_IDX) {
        kovo_bucket *b = ht->buckets + idx;
        if (b->key && b->h == h && b->key->len == len && memcmp(b->key->val, key, len) == 0
            && !KV_IS_UNDEF(&b->val)) {
            return b;
        }
        idx = b->val.u2.next;
    }
    return nullptr;
}

kovo_bucket *findIndex(const kovo_hash_table *ht, kovo_ulong h)
{
    if (!(ht->flags & KOVO_HASH_INITIALIZED)) {
        return nullptr;
    }
    uint32_t idx = ht->index[uint32_t(h) & (ht->size - 1)];
    while (idx != KOVO_HASH_INVALID_IDX) {
        kovo_bucket *b = ht->buckets + idx;
        if (!b->key && b->h == h && !KV_IS_UNDEF(&b->val)) {
            return b;
        }
        idx = b->val.u2.next;
    }
    return nullptr;
}

kval *insertNew(kovo_hash_table *ht, kovo_string *key, kovo_ulong h, kval *data)
{
    ensureRoom(ht);
    uint32_t idx = ht->used++;
    kovo_bucket *b = ht->buckets + idx;
    b->h = h;
    b->key = key;
    b->val = *data;
    uint32_t slot = uint32_t(h) & (ht->size - 1);
    b->val.u2.next = ht->index[slot];
    ht->index[slot] = idx;
    ht->count++;
    return &b->val;
}

void replaceValue(kovo_hash_table *ht, kovo_bucket *b, kval *data)
{
    uint32_t next = b->val.u2.next;
    if (ht->dtor) {
        ht->dtor(&b->val);
    }
    b->val = *data;
    b->val.u2.next = next;
}

kovo_string *keyString(kovo_hash_table *ht, const char *key, size_t len)
{
    kovo_string *k = kovo_string_init(key, len, isPersistent(ht));
    kovo_string_hash_val(k);
    return k;
}

kovo_string *keyFromString(kovo_hash_table *ht, kovo_string *key)
{
    kovo_string_hash_val(key);
    if (KSTR_IS_INTERNED(key)) {
        return key;
    }
    // A table never shares a key with the other memory: a persistent one
    // outlives a request key, and request end frees request memory whole,
    // without releasing what it holds, so a request table's reference (a
    // compiled argument passed to a call that bails out) would keep a
    // persistent key for ever.
    const int persistent = isPersistent(ht);
    if (persistent != int(KSTR_IS_PERSISTENT(key))) {
        kovo_string *k = kovo_string_init(key->val, key->len, persistent);
        k->h = key->h;
        return k;
    }
    return kovo_string_copy(key);
}

void deleteBucket(kovo_hash_table *ht, kovo_bucket *b)
{
    kval old = b->val;
    KVAL_UNDEF(&b->val);
    ht->count--;
    if (b->key) {
        kovo_string_release(b->key);
        b->key = nullptr;
        b->h = ~kovo_ulong(0); // never matches an integer lookup again
    }
    if (ht->dtor) {
        ht->dtor(&old);
    }
}

void arrayDtor(kval *v)
{
    kovo_val_release(v);
}

} // namespace

void kovo_hash_init(kovo_hash_table *ht, uint32_t size_hint, kovo_dtor_func_t dtor, kovo_bool persistent)
{
    ht->gc.refcount = 1;
    ht->gc.type_info = KOVO_IS_ARRAY | (persistent ? KOVO_GC_PERSISTENT : 0);
    ht->flags = persistent ? KOVO_HASH_PERSISTENT : 0;
    ht->size = roundSize(size_hint);
    ht->used = 0;
    ht->count = 0;
    ht->pos = 0;
    ht->next_free = 0;
    ht->buckets = nullptr;
    ht->index = nullptr;
    ht->dtor = dtor;
}

void kovo_hash_clean(kovo_hash_table *ht)
{
    if (!(ht->flags & KOVO_HASH_INITIALIZED)) {
        return;
    }
    for (uint32_t i = 0; i < ht->used; i++) {
        kovo_bucket *b = ht->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        kval old = b->val;
        KVAL_UNDEF(&b->val);
        if (b->key) {
            kovo_string_release(b->key);
        }
        if (ht->dtor) {
            ht->dtor(&old);
        }
    }
    ht->used = 0;
    ht->count = 0;
    ht->pos = 0;
    ht->next_free = 0;
    memset(ht->index, 0xff, sizeof(uint32_t) * ht->size);
}

void kovo_hash_destroy(kovo_hash_table *ht)
{
    if (!(ht->flags & KOVO_HASH_INITIALIZED)) {
        return;
    }
    kovo_hash_clean(ht);
    pefree(ht->buckets, isPersistent(ht));
    pefree(ht->index, isPersistent(ht));
    ht->buckets = nullptr;
    ht->index = nullptr;
    ht->flags &= ~KOVO_HASH_INITIALIZED;
}

kovo_hash_table *kovo_new_array(uint32_t size_hint)
{
    kovo_hash_table *ht = static_cast<kovo_hash_table *>(emalloc(sizeof(kovo_hash_table)));
    kovo_hash_init(ht, size_hint, arrayDtor, 0);
    return ht;
}

uint32_t kovo_hash_num_elements(const kovo_hash_table *ht)
{
    return ht->count;
}

kval *kovo_hash_add(kovo_hash_table *ht, kovo_string *key, kval *data)
{
    kovo_ulong h = kovo_string_hash_val(key);
    if (findStr(ht, key->val, key->len, h)) {
        return nullptr;
    }
    return insertNew(ht, keyFromString(ht, key), h, data);
}

kval *kovo_hash_update(kovo_hash_table *ht, kovo_string *key, kval *data)
{
    kovo_ulong h = kovo_string_hash_val(key);
    kovo_bucket *b = findStr(ht, key->val, key->len, h);
    if (b) {
        replaceValue(ht, b, data);
        return &b->val;
    }
    return insertNew(ht, keyFromString(ht, key), h, data);
}

kval *kovo_hash_find(const kovo_hash_table *ht, kovo_string *key)
{
    kovo_bucket *b = findStr(ht, key->val, key->len, kovo_string_hash_val(key));
    return b ? &b->val : nullptr;
}

kovo_bool kovo_hash_exists(const kovo_hash_table *ht, kovo_string *key)
{
    return kovo_hash_find(ht, key) != nullptr;
}

int kovo_hash_del(kovo_hash_table *ht, kovo_string *key)
{
    kovo_bucket *b = findStr(ht, key->val, key->len, kovo_string_hash_val(key));
    if (!b) {
        return KOVO_FAILURE;
    }
    deleteBucket(ht, b);
    return KOVO_SUCCESS;
}

kval *kovo_hash_str_add(kovo_hash_table *ht, const char *key, size_t len, kval *data)
{
    kovo_ulong h = kovo_hash_func(key, len);
    if (findStr(ht, key, len, h)) {
        return nullptr;
    }
    return insertNew(ht, keyString(ht, key, len), h, data);
}

kval *kovo_hash_str_update(kovo_hash_table *ht, const char *key, size_t len, kval *data)
{
    kovo_ulong h = kovo_hash_func(key, len);
    kovo_bucket *b = findStr(ht, key, len, h);
    if (b) {
        replaceValue(ht, b, data);
        return &b->val;
    }
    return insertNew(ht, keyString(ht, key, len), h, data);
}

kval *kovo_hash_str_find(const kovo_hash_table *ht, const char *key, size_t len)
{
    kovo_bucket *b = findStr(ht, key, len, kovo_hash_func(key, len));
    return b ? &b->val : nullptr;
}

kovo_bool kovo_hash_str_exists(const kovo_hash_table *ht, const char *key, size_t len)
{
    return kovo_hash_str_find(ht, key, len) != nullptr;
}

int kovo_hash_str_del(kovo_hash_table *ht, const char *key, size_t len)
{
    kovo_bucket *b = findStr(ht, key, len, kovo_hash_func(key, len));
    if (!b) {
        return KOVO_FAILURE;
    }
    deleteBucket(ht, b);
    return KOVO_SUCCESS;
}

kval *kovo_hash_str_add_empty_element(kovo_hash_table *ht, const char *key, size_t len)
{
    kval v;
    KVAL_NULL(&v);
    return kovo_hash_str_add(ht, key, len, &v);
}

kval *kovo_hash_index_add(kovo_hash_table *ht, kovo_ulong h, kval *data)
{
    if (findIndex(ht, h)) {
        return nullptr;
    }
    if (kovo_long(h) >= ht->next_free) {
        ht->next_free = kovo_long(h) == INT64_MAX ? kovo_long(h) : kovo_long(h) + 1;
    }
    return insertNew(ht, nullptr, h, data);
}

kval *kovo_hash_index_update(kovo_hash_table *ht, kovo_ulong h, kval *data)
{
    kovo_bucket *b = findIndex(ht, h);
    if (b) {
        replaceValue(ht, b, data);
        return &b->val;
    }
    return kovo_hash_index_add(ht, h, data);
}

kval *kovo_hash_index_find(const kovo_hash_table *ht, kovo_ulong h)
{
    kovo_bucket *b = findIndex(ht, h);
    return b ? &b->val : nullptr;
}

kovo_bool kovo_hash_index_exists(const kovo_hash_table *ht, kovo_ulong h)
{
    return findIndex(ht, h) != nullptr;
}

int kovo_hash_index_del(kovo_hash_table *ht, kovo_ulong h)
{
    kovo_bucket *b = findIndex(ht, h);
    if (!b) {
        return KOVO_FAILURE;
    }
    deleteBucket(ht, b);
    return KOVO_SUCCESS;
}

kval *kovo_hash_next_index_insert(kovo_hash_table *ht, kval *data)
{
    kovo_long h = ht->next_free < 0 ? 0 : ht->next_free;
    return kovo_hash_index_add(ht, kovo_ulong(h), data);
}

void *kovo_hash_str_add_ptr(kovo_hash_table *ht, const char *key, size_t len, void *ptr)
{
    kval v;
    KVAL_PTR(&v, ptr);
    kval *r = kovo_hash_str_add(ht, key, len, &v);
    return r ? ptr : nullptr;
}

void *kovo_hash_str_update_ptr(kovo_hash_table *ht, const char *key, size_t len, void *ptr)
{
    kval v;
    KVAL_PTR(&v, ptr);
    kovo_hash_str_update(ht, key, len, &v);
    return ptr;
}

void *kovo_hash_str_find_ptr(const kovo_hash_table *ht, const char *key, size_t len)
{
    kval *v = kovo_hash_str_find(ht, key, len);
    return v ? v->value.ptr : nullptr;
}

void *kovo_hash_add_ptr(kovo_hash_table *ht, kovo_string *key, void *ptr)
{
    kval v;
    KVAL_PTR(&v, ptr);
    return kovo_hash_add(ht, key, &v) ? ptr : nullptr;
}

void *kovo_hash_update_ptr(kovo_hash_table *ht, kovo_string *key, void *ptr)
{
    kval v;
    KVAL_PTR(&v, ptr);
    kovo_hash_update(ht, key, &v);
    return ptr;
}

void *kovo_hash_find_ptr(const kovo_hash_table *ht, kovo_string *key)
{
    kval *v = kovo_hash_find(ht, key);
    return v ? v->value.ptr : nullptr;
}

void *kovo_hash_index_update_ptr(kovo_hash_table *ht, kovo_ulong h, void *ptr)
{
    kval v;
    KVAL_PTR(&v, ptr);
    kovo_hash_index_update(ht, h, &v);
    return ptr;
}

void *kovo_hash_index_find_ptr(const kovo_hash_table *ht, kovo_ulong h)
{
    kval *v = kovo_hash_index_find(ht, h);
    return v ? v->value.ptr : nullptr;
}

int kovo_handle_numeric_str(const char *key, size_t len, kovo_ulong *idx)
{
    // Canonical decimal integers only: no sign but '-', no leading zeros, no "-0".
    if (len == 0 || len > 20) {
        return 0;
    }
    const char *p = key;
    const char *end = key + len;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
        if (p == end) {
            return 0;
        }
    }
    if (*p == '0' && (end - p > 1 || neg)) {
        return 0;
    }
    for (const char *q = p; q < end; q++) {
        if (*q < '0' || *q > '9') {
            return 0;
        }
    }
    char buf[24];
    memcpy(buf, key, len);
    buf[len] = '\0';
    errno = 0;
    long long v = strtoll(buf, nullptr, 10);
    if (errno == ERANGE) {
        return 0;
    }
    *idx = kovo_ulong(v);
    return 1;
}

kval *kovo_symtable_update(kovo_hash_table *ht, kovo_string *key, kval *data)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key->val, key->len, &idx)) {
        return kovo_hash_index_update(ht, idx, data);
    }
    return kovo_hash_update(ht, key, data);
}

kval *kovo_symtable_str_update(kovo_hash_table *ht, const char *key, size_t len, kval *data)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key, len, &idx)) {
        return kovo_hash_index_update(ht, idx, data);
    }
    return kovo_hash_str_update(ht, key, len, data);
}

kval *kovo_symtable_find(const kovo_hash_table *ht, kovo_string *key)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key->val, key->len, &idx)) {
        return kovo_hash_index_find(ht, idx);
    }
    return kovo_hash_find(ht, key);
}

kval *kovo_symtable_str_find(const kovo_hash_table *ht, const char *key, size_t len)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key, len, &idx)) {
        return kovo_hash_index_find(ht, idx);
    }
    return kovo_hash_str_find(ht, key, len);
}

int kovo_symtable_del(kovo_hash_table *ht, kovo_string *key)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key->val, key->len, &idx)) {
        return kovo_hash_index_del(ht, idx);
    }
    return kovo_hash_del(ht, key);
}

int kovo_symtable_str_del(kovo_hash_table *ht, const char *key, size_t len)
{
    kovo_ulong idx;
    if (kovo_handle_numeric_str(key, len, &idx)) {
        return kovo_hash_index_del(ht, idx);
    }
    return kovo_hash_str_del(ht, key, len);
}

void kovo_hash_internal_pointer_reset_ex(const kovo_hash_table *ht, kovo_hash_position *pos)
{
    uint32_t i = 0;
    while (i < ht->used && KV_IS_UNDEF(&ht->buckets[i].val)) {
        i++;
    }
    *pos = i;
}

int kovo_hash_move_forward_ex(const kovo_hash_table *ht, kovo_hash_position *pos)
{
    uint32_t i = *pos;
    if (i >= ht->used) {
        return KOVO_FAILURE;
    }
    i++;
    while (i < ht->used && KV_IS_UNDEF(&ht->buckets[i].val)) {
        i++;
    }
    *pos = i;
    return KOVO_SUCCESS;
}

int kovo_hash_get_current_key_ex(const kovo_hash_table *ht, kovo_string **str_index, kovo_ulong *num_index,
                                 const kovo_hash_position *pos)
{
    uint32_t i = *pos;
    if (i >= ht->used || KV_IS_UNDEF(&ht->buckets[i].val)) {
        return KOVO_HASH_KEY_NON_EXISTENT;
    }
    kovo_bucket *b = ht->buckets + i;
    if (b->key) {
        if (str_index) {
            *str_index = b->key;
        }
        return KOVO_HASH_KEY_IS_STRING;
    }
    if (num_index) {
        *num_index = b->h;
    }
    return KOVO_HASH_KEY_IS_LONG;
}

int kovo_hash_get_current_key_type_ex(const kovo_hash_table *ht, const kovo_hash_position *pos)
{
    return kovo_hash_get_current_key_ex(ht, nullptr, nullptr, pos);
}

kval *kovo_hash_get_current_data_ex(const kovo_hash_table *ht, const kovo_hash_position *pos)
{
    uint32_t i = *pos;
    if (i >= ht->used || KV_IS_UNDEF(&ht->buckets[i].val)) {
        return nullptr;
    }
    return &ht->buckets[i].val;
}

void kovo_hash_apply(kovo_hash_table *ht, kovo_apply_func_t apply_func)
{
    for (uint32_t i = 0; i < ht->used; i++) {
        kovo_bucket *b = ht->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        int r = apply_func(&b->val);
        if (r & KOVO_HASH_APPLY_REMOVE) {
            deleteBucket(ht, b);
        }
        if (r & KOVO_HASH_APPLY_STOP) {
            break;
        }
    }
}

void kovo_hash_apply_with_argument(kovo_hash_table *ht, kovo_apply_func_arg_t apply_func, void *arg)
{
    for (uint32_t i = 0; i < ht->used; i++) {
        kovo_bucket *b = ht->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        int r = apply_func(&b->val, arg);
        if (r & KOVO_HASH_APPLY_REMOVE) {
            deleteBucket(ht, b);
        }
        if (r & KOVO_HASH_APPLY_STOP) {
            break;
        }
    }
}

void kovo_hash_copy(kovo_hash_table *target, const kovo_hash_table *source)
{
    for (uint32_t i = 0; i < source->used; i++) {
        kovo_bucket *b = source->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        kval v;
        kovo_val_copy(&v, &b->val);
        if (b->key) {
            kovo_hash_update(target, b->key, &v);
        } else {
            kovo_hash_index_update(target, b->h, &v);
        }
    }
}

void kovo_array_init(kval *arg)
{
    KVAL_ARR(arg, kovo_new_array(8));
}

void kovo_array_init_size(kval *arg, uint32_t size)
{
    KVAL_ARR(arg, kovo_new_array(size));
}

kovo_hash_table *kovo_array_dup(const kovo_hash_table *source)
{
    kovo_hash_table *ht = kovo_new_array(source->count);
    for (uint32_t i = 0; i < source->used; i++) {
        kovo_bucket *b = source->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        kval v;
        if (KV_IS_ARRAY(&b->val)) {
            KVAL_ARR(&v, kovo_array_dup(KV_ARR(&b->val)));
        } else {
            kovo_val_copy(&v, &b->val);
        }
        if (b->key) {
            kovo_hash_update(ht, b->key, &v);
        } else {
            kovo_hash_index_update(ht, b->h, &v);
        }
    }
    ht->next_free = source->next_free;
    return ht;
}

uint32_t kovo_array_count(const kovo_hash_table *ht)
{
    return ht->count;
}

#define KOVO_ARR(arg) KV_ARR(arg)

void kovo_add_index_long(kval *arg, kovo_ulong index, kovo_long n)
{
    kval v;
    KVAL_LONG(&v, n);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_bool(kval *arg, kovo_ulong index, int b)
{
    kval v;
    KVAL_BOOL(&v, b);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_null(kval *arg, kovo_ulong index)
{
    kval v;
    KVAL_NULL(&v);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_double(kval *arg, kovo_ulong index, double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_string(kval *arg, kovo_ulong index, const char *str)
{
    kovo_add_index_stringl(arg, index, str, strlen(str));
}

void kovo_add_index_stringl(kval *arg, kovo_ulong index, const char *str, size_t length)
{
    kval v;
    kovo_val_stringl(&v, str, length);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_str(kval *arg, kovo_ulong index, kovo_string *str)
{
    kval v;
    KVAL_STR(&v, str);
    kovo_hash_index_update(KOVO_ARR(arg), index, &v);
}

void kovo_add_index_kval(kval *arg, kovo_ulong index, kval *value)
{
    kovo_hash_index_update(KOVO_ARR(arg), index, value);
}

void kovo_add_next_index_long(kval *arg, kovo_long n)
{
    kval v;
    KVAL_LONG(&v, n);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_bool(kval *arg, int b)
{
    kval v;
    KVAL_BOOL(&v, b);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_null(kval *arg)
{
    kval v;
    KVAL_NULL(&v);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_double(kval *arg, double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_string(kval *arg, const char *str)
{
    kovo_add_next_index_stringl(arg, str, strlen(str));
}

void kovo_add_next_index_stringl(kval *arg, const char *str, size_t length)
{
    kval v;
    kovo_val_stringl(&v, str, length);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_str(kval *arg, kovo_string *str)
{
    kval v;
    KVAL_STR(&v, str);
    kovo_hash_next_index_insert(KOVO_ARR(arg), &v);
}

void kovo_add_next_index_kval(kval *arg, kval *value)
{
    kovo_hash_next_index_insert(KOVO_ARR(arg), value);
}

void kovo_add_assoc_long_ex(kval *arg, const char *key, size_t key_len, kovo_long n)
{
    kval v;
    KVAL_LONG(&v, n);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_bool_ex(kval *arg, const char *key, size_t key_len, int b)
{
    kval v;
    KVAL_BOOL(&v, b);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_null_ex(kval *arg, const char *key, size_t key_len)
{
    kval v;
    KVAL_NULL(&v);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_double_ex(kval *arg, const char *key, size_t key_len, double d)
{
    kval v;
    KVAL_DOUBLE(&v, d);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_string_ex(kval *arg, const char *key, size_t key_len, const char *str)
{
    kovo_add_assoc_stringl_ex(arg, key, key_len, str, strlen(str));
}

void kovo_add_assoc_stringl_ex(kval *arg, const char *key, size_t key_len, const char *str, size_t length)
{
    kval v;
    kovo_val_stringl(&v, str, length);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_str_ex(kval *arg, const char *key, size_t key_len, kovo_string *str)
{
    kval v;
    KVAL_STR(&v, str);
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, &v);
}

void kovo_add_assoc_kval_ex(kval *arg, const char *key, size_t key_len, kval *value)
{
    kovo_symtable_str_update(KOVO_ARR(arg), key, key_len, value);
}
