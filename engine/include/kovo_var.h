#ifndef KOVO_VAR_H
#define KOVO_VAR_H

/* Growable strings, the serializer and text helpers. */

#include <stdarg.h>
#include <time.h>

#include "kovo_value.h"

KOVO_BEGIN_C

typedef struct {
    kovo_string *s;
    size_t a; /* allocated */
} smart_str;

KOVO_API void smart_str_appendl(smart_str *dest, const char *src, size_t len);
KOVO_API void smart_str_appends(smart_str *dest, const char *src);
KOVO_API void smart_str_appendc(smart_str *dest, char c);
KOVO_API void smart_str_append_long(smart_str *dest, kovo_long num);
KOVO_API void smart_str_append_unsigned(smart_str *dest, kovo_ulong num);
KOVO_API void smart_str_append(smart_str *dest, const kovo_string *src);
KOVO_API void smart_str_0(smart_str *dest);
KOVO_API size_t smart_str_get_len(const smart_str *dest);
KOVO_API void smart_str_free(smart_str *dest);
/* Hands the string over (null when nothing was appended). */
KOVO_API kovo_string *smart_str_extract(smart_str *dest);

/* serialize() format. The state is created and destroyed per top-level call. */
typedef struct php_serialize_data *php_serialize_data_t;
KOVO_API php_serialize_data_t php_var_serialize_init(void);
KOVO_API void php_var_serialize_destroy(php_serialize_data_t d);
KOVO_API void php_var_serialize(smart_str *buf, kval *struc, php_serialize_data_t *data);
#define PHP_VAR_SERIALIZE_INIT(d) ((d) = php_var_serialize_init())
#define PHP_VAR_SERIALIZE_DESTROY(d) php_var_serialize_destroy(d)

/* unserialize() format. The state is created and destroyed per value. On
 * success the value is in `rval` and `*p` is moved past its text; on empty or
 * malformed input it returns 0 and leaves no value (`rval` undefined). Lengths
 * and counts larger than the bytes left, nesting deeper than 1024 levels,
 * duplicate keys and references to values not yet complete are malformed. */
typedef struct php_unserialize_data *php_unserialize_data_t;
KOVO_API php_unserialize_data_t php_var_unserialize_init(void);
KOVO_API void php_var_unserialize_destroy(php_unserialize_data_t d);
/* With `refuse` set, a text holding any object fails (arrays and scalars only). */
KOVO_API void php_var_unserialize_refuse_objects(php_unserialize_data_t d, kovo_bool refuse);
KOVO_API int php_var_unserialize(kval *rval, const unsigned char **p, const unsigned char *max, php_unserialize_data_t *var_hash);
#define PHP_VAR_UNSERIALIZE_INIT(d) ((d) = php_var_unserialize_init())
#define PHP_VAR_UNSERIALIZE_DESTROY(d) php_var_unserialize_destroy(d)

/* In place: "+" becomes a blank and %XX a byte; returns the new length. */
KOVO_API size_t php_url_decode(char *str, size_t len);
KOVO_API size_t php_raw_url_decode(char *str, size_t len);
/* Makes a path absolute against the working directory; null when it cannot. */
#define KOVO_MAXPATHLEN 4096
KOVO_API char *expand_filepath(const char *filepath, char *real_path);

KOVO_API int ap_php_vsnprintf(char *buf, size_t len, const char *format, va_list ap);
KOVO_API int ap_php_snprintf(char *buf, size_t len, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Request-allocated formatted strings. */
/* sprintf with the engine's conversions ("%.*H": the double in the
 * `precision` digits of var_export); the caller's buffer must be big enough. */
KOVO_API int php_sprintf(char *s, const char *format, ...);
KOVO_API size_t kovo_vspprintf(char **pbuf, size_t max_len, const char *format, va_list ap);
KOVO_API size_t kovo_spprintf(char **pbuf, size_t max_len, const char *format, ...) __attribute__((format(printf, 3, 4)));
KOVO_API kovo_string *kovo_strpprintf(size_t max_len, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* date() of a Unix time: every format character of the engine's date(),
 * with "\\" escaping the next one; local time (the process time zone) or UTC. */
KOVO_API kovo_string *php_format_date(const char *format, size_t format_len, time_t ts, kovo_bool localtime);

/* The engine version reported to extensions. */
KOVO_API int kovo_engine_major_version(void);
KOVO_API int kovo_engine_minor_version(void);

KOVO_END_C

#endif /* KOVO_VAR_H */
