#ifndef KOVO_STRING_H
#define KOVO_STRING_H

#include "kovo_alloc.h"

KOVO_BEGIN_C

#define KSTR_VAL(s) ((s)->val)
#define KSTR_LEN(s) ((s)->len)
#define KSTR_H(s) ((s)->h)
#define KSTR_IS_INTERNED(s) (((s)->gc.type_info & KOVO_GC_INTERNED) != 0)
#define KSTR_IS_PERSISTENT(s) (((s)->gc.type_info & KOVO_GC_PERSISTENT) != 0)
#define KSTR_REFCOUNT(s) ((s)->gc.refcount)

/* New strings have a reference count of 1 and no cached hash. */
KOVO_API kovo_string *kovo_string_alloc(size_t len, int persistent);
KOVO_API kovo_string *kovo_string_init(const char *str, size_t len, int persistent);
KOVO_API kovo_string *kovo_string_realloc(kovo_string *s, size_t len, int persistent);
/* Adds a reference (none for interned strings) and returns the string. */
KOVO_API kovo_string *kovo_string_copy(kovo_string *s);
/* An interned string is returned as it is; any other is copied. */
KOVO_API kovo_string *kovo_string_dup(kovo_string *s, int persistent);
KOVO_API void kovo_string_release(kovo_string *s);
KOVO_API uint32_t kovo_string_addref(kovo_string *s);
KOVO_API uint32_t kovo_string_delref(kovo_string *s);
KOVO_API kovo_ulong kovo_string_hash_val(kovo_string *s);
KOVO_API kovo_ulong kovo_hash_func(const char *str, size_t len);
KOVO_API int kovo_string_equals(const kovo_string *a, const kovo_string *b);
KOVO_API int kovo_string_equals_literal_ci(const kovo_string *s, const char *lit);
/* Interned strings live as long as the process and are never freed. */
KOVO_API kovo_string *kovo_new_interned_string(kovo_string *s);
KOVO_API kovo_string *kovo_string_init_interned(const char *str, size_t len, int persistent);
/* ASCII lower-casing: a new string (or the same one with a reference added
 * when it is lower case already), and a buffer changed in place. */
KOVO_API kovo_string *kovo_string_tolower(kovo_string *s);
KOVO_API char *kovo_str_tolower(char *str, size_t length);
KOVO_API char *kovo_str_tolower_copy(char *dest, const char *source, size_t length);
KOVO_API kovo_string *kovo_long_to_str(kovo_long num);
/* Text of a double as the engine prints it: `precision` significant digits
 * (-1: the shortest form that reads back the same), an exponent (with
 * `exp_char`) beyond that many digits or below 1e-4, the mantissa always with a
 * point ("1.0E+25"), the exponent without leading zeros ("1.0E-5"). Writes at
 * most size - 1 bytes and a NUL; returns the length of the whole text (below 64). */
KOVO_API size_t kovo_format_double(char *buf, size_t size, double value, int precision, char exp_char);
/* The string conversion of a double at the `precision` setting. */
KOVO_API kovo_string *kovo_double_to_str(double num, int precision);
/* The empty string, shared by everyone. */
KOVO_API kovo_string *kovo_empty_string(void);

KOVO_END_C

#endif /* KOVO_STRING_H */
