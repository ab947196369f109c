#ifndef KOVO_FORMAT_H
#define KOVO_FORMAT_H

/* The library's own printf-style formatter (no exponent forms; "%f" with at
 * most 9 fraction digits; a null "%s" prints "<NULL>") and formatting into
 * strings of the engine's request allocator. */

#include <stdarg.h>
#include <stddef.h>

#include "kovo_types.h"

KOVO_BEGIN_C

/* Formats into `buffer` (at most size - 1 characters and a zero byte; a null
 * buffer or size 0 only measures); returns the length of the whole output. */
int kovo_ext_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int kovo_ext_snprintf(char *buffer, size_t size, const char *format, ...);
/* A new request-allocated string of the output; returns its length + 1. */
int kovo_alloc_vprintf(char **out, const char *format, va_list args);
int kovo_alloc_printf(char **out, const char *format, ...);
/* Appends the output to a request-allocated string (null: a new one);
 * returns the new length + 1. */
int kovo_realloc_printf(char **inout, const char *format, ...);

KOVO_END_C

#endif /* KOVO_FORMAT_H */
