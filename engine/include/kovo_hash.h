#ifndef KOVO_HASH_H
#define KOVO_HASH_H

/* Ordered hash tables and the array building helpers. */

#include "kovo_string.h"

KOVO_BEGIN_C

#define KOVO_HASH_KEY_IS_STRING 1
#define KOVO_HASH_KEY_IS_LONG 2
#define KOVO_HASH_KEY_NON_EXISTENT 3

#define KOVO_HASH_APPLY_KEEP 0
#define KOVO_HASH_APPLY_REMOVE 1
#define KOVO_HASH_APPLY_STOP 2

#define KOVO_HASH_INVALID_IDX ((uint32_t)-1)

typedef int (*kovo_apply_func_t)(kval *pDest);
typedef int (*kovo_apply_func_arg_t)(kval *pDest, void *argument);

KOVO_API void kovo_hash_init(kovo_hash_table *ht, uint32_t size_hint, kovo_dtor_func_t dtor, kovo_bool persistent);
KOVO_API void kovo_hash_destroy(kovo_hash_table *ht);
KOVO_API void kovo_hash_clean(kovo_hash_table *ht);
KOVO_API kovo_hash_table *kovo_new_array(uint32_t size_hint);
KOVO_API uint32_t kovo_hash_num_elements(const kovo_hash_table *ht);

/* By engine-string key. `add` fails (null) when the key exists: the first wins. */
KOVO_API kval *kovo_hash_add(kovo_hash_table *ht, kovo_string *key, kval *data);
KOVO_API kval *kovo_hash_update(kovo_hash_table *ht, kovo_string *key, kval *data);
KOVO_API kval *kovo_hash_find(const kovo_hash_table *ht, kovo_string *key);
KOVO_API kovo_bool kovo_hash_exists(const kovo_hash_table *ht, kovo_string *key);
KOVO_API int kovo_hash_del(kovo_hash_table *ht, kovo_string *key);

/* By byte key. */
KOVO_API kval *kovo_hash_str_add(kovo_hash_table *ht, const char *key, size_t len, kval *data);
KOVO_API kval *kovo_hash_str_update(kovo_hash_table *ht, const char *key, size_t len, kval *data);
KOVO_API kval *kovo_hash_str_find(const kovo_hash_table *ht, const char *key, size_t len);
KOVO_API kovo_bool kovo_hash_str_exists(const kovo_hash_table *ht, const char *key, size_t len);
KOVO_API int kovo_hash_str_del(kovo_hash_table *ht, const char *key, size_t len);
/* Key-only sets: the value is null. */
KOVO_API kval *kovo_hash_str_add_empty_element(kovo_hash_table *ht, const char *key, size_t len);

/* By integer key. */
KOVO_API kval *kovo_hash_index_add(kovo_hash_table *ht, kovo_ulong h, kval *data);
KOVO_API kval *kovo_hash_index_update(kovo_hash_table *ht, kovo_ulong h, kval *data);
KOVO_API kval *kovo_hash_index_find(const kovo_hash_table *ht, kovo_ulong h);
KOVO_API kovo_bool kovo_hash_index_exists(const kovo_hash_table *ht, kovo_ulong h);
KOVO_API int kovo_hash_index_del(kovo_hash_table *ht, kovo_ulong h);
KOVO_API kval *kovo_hash_next_index_insert(kovo_hash_table *ht, kval *data);

/* Pointer values (stored as KOVO_IS_PTR). */
KOVO_API void *kovo_hash_str_add_ptr(kovo_hash_table *ht, const char *key, size_t len, void *ptr);
KOVO_API void *kovo_hash_str_update_ptr(kovo_hash_table *ht, const char *key, size_t len, void *ptr);
KOVO_API void *kovo_hash_str_find_ptr(const kovo_hash_table *ht, const char *key, size_t len);
KOVO_API void *kovo_hash_add_ptr(kovo_hash_table *ht, kovo_string *key, void *ptr);
KOVO_API void *kovo_hash_update_ptr(kovo_hash_table *ht, kovo_string *key, void *ptr);
KOVO_API void *kovo_hash_find_ptr(const kovo_hash_table *ht, kovo_string *key);
KOVO_API void *kovo_hash_index_update_ptr(kovo_hash_table *ht, kovo_ulong h, void *ptr);
KOVO_API void *kovo_hash_index_find_ptr(const kovo_hash_table *ht, kovo_ulong h);

/* Symbol-table keys: a canonical decimal string is an integer key. */
KOVO_API int kovo_handle_numeric_str(const char *key, size_t len, kovo_ulong *idx);
KOVO_API kval *kovo_symtable_update(kovo_hash_table *ht, kovo_string *key, kval *data);
KOVO_API kval *kovo_symtable_str_update(kovo_hash_table *ht, const char *key, size_t len, kval *data);
KOVO_API kval *kovo_symtable_find(const kovo_hash_table *ht, kovo_string *key);
KOVO_API kval *kovo_symtable_str_find(const kovo_hash_table *ht, const char *key, size_t len);
KOVO_API int kovo_symtable_del(kovo_hash_table *ht, kovo_string *key);
KOVO_API int kovo_symtable_str_del(kovo_hash_table *ht, const char *key, size_t len);

/* Positional iteration, skipping holes. */
KOVO_API void kovo_hash_internal_pointer_reset_ex(const kovo_hash_table *ht, kovo_hash_position *pos);
KOVO_API int kovo_hash_move_forward_ex(const kovo_hash_table *ht, kovo_hash_position *pos);
KOVO_API int kovo_hash_get_current_key_ex(const kovo_hash_table *ht, kovo_string **str_index, kovo_ulong *num_index, const kovo_hash_position *pos);
KOVO_API int kovo_hash_get_current_key_type_ex(const kovo_hash_table *ht, const kovo_hash_position *pos);
KOVO_API kval *kovo_hash_get_current_data_ex(const kovo_hash_table *ht, const kovo_hash_position *pos);
#define kovo_hash_internal_pointer_reset(ht) kovo_hash_internal_pointer_reset_ex((ht), &(ht)->pos)
#define kovo_hash_move_forward(ht) kovo_hash_move_forward_ex((ht), &(ht)->pos)
#define kovo_hash_get_current_key(ht, s, n) kovo_hash_get_current_key_ex((ht), (s), (n), &(ht)->pos)
#define kovo_hash_get_current_data(ht) kovo_hash_get_current_data_ex((ht), &(ht)->pos)

KOVO_API void kovo_hash_apply(kovo_hash_table *ht, kovo_apply_func_t apply_func);
KOVO_API void kovo_hash_apply_with_argument(kovo_hash_table *ht, kovo_apply_func_arg_t apply_func, void *arg);
/* Copies every element of `source` into `target` (adding references). */
KOVO_API void kovo_hash_copy(kovo_hash_table *target, const kovo_hash_table *source);

/* Iteration over live elements in order. */
#define KOVO_HASH_FOREACH_BUCKET(ht, _b) do { \
        const kovo_hash_table *__ht = (ht); uint32_t __i; \
        for (__i = 0; __i < __ht->used; __i++) { \
            kovo_bucket *_b = __ht->buckets + __i; \
            if (KV_IS_UNDEF(&_b->val)) continue;
#define KOVO_HASH_FOREACH_KEY_VAL(ht, _h, _key, _val) \
        KOVO_HASH_FOREACH_BUCKET(ht, __bkt) \
            _h = __bkt->h; _key = __bkt->key; _val = &__bkt->val;
#define KOVO_HASH_FOREACH_VAL(ht, _val) \
        KOVO_HASH_FOREACH_BUCKET(ht, __bkt) \
            _val = &__bkt->val;
#define KOVO_HASH_FOREACH_STR_KEY_VAL(ht, _key, _val) \
        KOVO_HASH_FOREACH_BUCKET(ht, __bkt) \
            _key = __bkt->key; _val = &__bkt->val;
#define KOVO_HASH_FOREACH_PTR(ht, _ptr) \
        KOVO_HASH_FOREACH_BUCKET(ht, __bkt) \
            _ptr = (__typeof__(_ptr))__bkt->val.value.ptr;
#define KOVO_HASH_FOREACH_END() } } while (0)

/* Recursion guard of arrays. */
#define KOVO_HASH_IS_PROTECTED(ht) (((ht)->gc.type_info & KOVO_GC_PROTECTED) != 0)
#define KOVO_HASH_PROTECT(ht) ((ht)->gc.type_info |= KOVO_GC_PROTECTED)
#define KOVO_HASH_UNPROTECT(ht) ((ht)->gc.type_info &= ~KOVO_GC_PROTECTED)

/* Arrays held in values. */
KOVO_API void kovo_array_init(kval *arg);
KOVO_API void kovo_array_init_size(kval *arg, uint32_t size);
/* A separate copy: nested arrays are copied too, other values get a reference. */
KOVO_API kovo_hash_table *kovo_array_dup(const kovo_hash_table *source);
KOVO_API uint32_t kovo_array_count(const kovo_hash_table *ht);

KOVO_API void kovo_add_index_long(kval *arg, kovo_ulong index, kovo_long n);
KOVO_API void kovo_add_index_bool(kval *arg, kovo_ulong index, int b);
KOVO_API void kovo_add_index_null(kval *arg, kovo_ulong index);
KOVO_API void kovo_add_index_double(kval *arg, kovo_ulong index, double d);
KOVO_API void kovo_add_index_string(kval *arg, kovo_ulong index, const char *str);
KOVO_API void kovo_add_index_stringl(kval *arg, kovo_ulong index, const char *str, size_t length);
KOVO_API void kovo_add_index_str(kval *arg, kovo_ulong index, kovo_string *str);
KOVO_API void kovo_add_index_kval(kval *arg, kovo_ulong index, kval *value);
KOVO_API void kovo_add_next_index_long(kval *arg, kovo_long n);
KOVO_API void kovo_add_next_index_bool(kval *arg, int b);
KOVO_API void kovo_add_next_index_null(kval *arg);
KOVO_API void kovo_add_next_index_double(kval *arg, double d);
KOVO_API void kovo_add_next_index_string(kval *arg, const char *str);
KOVO_API void kovo_add_next_index_stringl(kval *arg, const char *str, size_t length);
KOVO_API void kovo_add_next_index_str(kval *arg, kovo_string *str);
KOVO_API void kovo_add_next_index_kval(kval *arg, kval *value);
KOVO_API void kovo_add_assoc_long_ex(kval *arg, const char *key, size_t key_len, kovo_long n);
KOVO_API void kovo_add_assoc_bool_ex(kval *arg, const char *key, size_t key_len, int b);
KOVO_API void kovo_add_assoc_null_ex(kval *arg, const char *key, size_t key_len);
KOVO_API void kovo_add_assoc_double_ex(kval *arg, const char *key, size_t key_len, double d);
KOVO_API void kovo_add_assoc_string_ex(kval *arg, const char *key, size_t key_len, const char *str);
KOVO_API void kovo_add_assoc_stringl_ex(kval *arg, const char *key, size_t key_len, const char *str, size_t length);
KOVO_API void kovo_add_assoc_str_ex(kval *arg, const char *key, size_t key_len, kovo_string *str);
KOVO_API void kovo_add_assoc_kval_ex(kval *arg, const char *key, size_t key_len, kval *value);
#define kovo_add_assoc_long(a, k, n) kovo_add_assoc_long_ex((a), (k), strlen(k), (n))
#define kovo_add_assoc_bool(a, k, b) kovo_add_assoc_bool_ex((a), (k), strlen(k), (b))
#define kovo_add_assoc_null(a, k) kovo_add_assoc_null_ex((a), (k), strlen(k))
#define kovo_add_assoc_double(a, k, d) kovo_add_assoc_double_ex((a), (k), strlen(k), (d))
#define kovo_add_assoc_string(a, k, s) kovo_add_assoc_string_ex((a), (k), strlen(k), (s))
#define kovo_add_assoc_stringl(a, k, s, l) kovo_add_assoc_stringl_ex((a), (k), strlen(k), (s), (l))
#define kovo_add_assoc_str(a, k, s) kovo_add_assoc_str_ex((a), (k), strlen(k), (s))
#define kovo_add_assoc_kval(a, k, v) kovo_add_assoc_kval_ex((a), (k), strlen(k), (v))

KOVO_END_C

#endif /* KOVO_HASH_H */
