#ifndef KOVO_VALUE_H
#define KOVO_VALUE_H

/* Copying, releasing and converting values. */

#include "kovo_hash.h"

KOVO_BEGIN_C

KOVO_API void kovo_val_addref(kval *v);
/* Copy content and type, adding a reference when the value is counted. */
KOVO_API void kovo_val_copy(kval *dst, const kval *src);
/* Like copy, but an array is separated (copied) rather than shared. */
KOVO_API void kovo_val_dup(kval *dst, const kval *src);
/* The engine's value destructor: drops one reference and frees at zero. */
KOVO_API void kovo_val_release(kval *v);
KOVO_API uint32_t kovo_val_refcount(const kval *v);
KOVO_API kovo_bool kovo_val_is_refcounted(const kval *v);
/* Follows references (returns the value itself when it is none). */
KOVO_API kval *kovo_val_deref(kval *v);
/* Turns `v` into a reference around its current value (no-op for a reference). */
KOVO_API void kovo_val_make_ref(kval *v);
/* Builds a new reference around a copy of `value` into `ref`. */
KOVO_API void kovo_val_new_ref(kval *ref, const kval *value);
/* Assigns through a reference: the referenced value is replaced. */
KOVO_API void kovo_val_assign_ref(kval *ref, kval *value);

KOVO_API void kovo_val_stringl(kval *v, const char *s, size_t len);
KOVO_API void kovo_val_string(kval *v, const char *s);
KOVO_API void kovo_val_empty_string(kval *v);

/* Conversions that leave the value alone. */
KOVO_API kovo_string *kovo_val_get_string(kval *v); /* new reference */
KOVO_API kovo_long kovo_val_get_long(const kval *v);
KOVO_API double kovo_val_get_double(const kval *v);
KOVO_API kovo_bool kovo_val_is_true(const kval *v);
/* Conversions in place. */
KOVO_API void kovo_convert_to_string(kval *v);
KOVO_API void kovo_convert_to_long(kval *v);
KOVO_API void kovo_convert_to_double(kval *v);
KOVO_API void kovo_convert_to_boolean(kval *v);
KOVO_API void kovo_convert_to_array(kval *v);
/* Numeric text: KOVO_IS_LONG or KOVO_IS_DOUBLE with the number, 0 when not numeric. */
KOVO_API uint8_t kovo_is_numeric_string(const char *str, size_t length, kovo_long *lval, double *dval, int allow_errors);
/* "boolean", "integer", "float", "string", "array", "object", "resource", "null" */
KOVO_API const char *kovo_get_type_by_const(int type);
KOVO_API const char *kovo_kval_type_name(const kval *v);

#define KVAL_STRINGL(kv, s, l) kovo_val_stringl((kv), (s), (l))
#define KVAL_STRING(kv, s) kovo_val_string((kv), (s))
#define KVAL_EMPTY_STRING(kv) kovo_val_empty_string(kv)
#define KVAL_COPY(dst, src) kovo_val_copy((dst), (src))
#define KVAL_DUP(dst, src) kovo_val_dup((dst), (src))

/* Return values of internal functions (`return_value` in scope). */
#define RETVAL_NULL() KVAL_NULL(return_value)
#define RETVAL_FALSE KVAL_FALSE(return_value)
#define RETVAL_TRUE KVAL_TRUE(return_value)
#define RETVAL_BOOL(b) KVAL_BOOL(return_value, b)
#define RETVAL_LONG(l) KVAL_LONG(return_value, l)
#define RETVAL_DOUBLE(d) KVAL_DOUBLE(return_value, d)
#define RETVAL_STR(s) KVAL_STR(return_value, s)
#define RETVAL_STRINGL(s, l) KVAL_STRINGL(return_value, s, l)
#define RETVAL_STRING(s) KVAL_STRING(return_value, s)
#define RETVAL_EMPTY_STRING() KVAL_EMPTY_STRING(return_value)
#define RETVAL_ARR(a) KVAL_ARR(return_value, a)
#define RETVAL_KVAL(kv) kovo_val_copy(return_value, kv)
#define RETURN_NULL() do { RETVAL_NULL(); return; } while (0)
#define RETURN_FALSE do { RETVAL_FALSE; return; } while (0)
#define RETURN_TRUE do { RETVAL_TRUE; return; } while (0)
#define RETURN_BOOL(b) do { RETVAL_BOOL(b); return; } while (0)
#define RETURN_LONG(l) do { RETVAL_LONG(l); return; } while (0)
#define RETURN_DOUBLE(d) do { RETVAL_DOUBLE(d); return; } while (0)
#define RETURN_STR(s) do { RETVAL_STR(s); return; } while (0)
#define RETURN_STRINGL(s, l) do { RETVAL_STRINGL(s, l); return; } while (0)
#define RETURN_STRING(s) do { RETVAL_STRING(s); return; } while (0)
#define RETURN_EMPTY_STRING() do { RETVAL_EMPTY_STRING(); return; } while (0)
#define RETURN_ARR(a) do { RETVAL_ARR(a); return; } while (0)
#define RETURN_KVAL(kv) do { RETVAL_KVAL(kv); return; } while (0)

KOVO_END_C

#endif /* KOVO_VALUE_H */
