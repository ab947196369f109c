#ifndef KOVO_ERRORS_H
#define KOVO_ERRORS_H

/* Error levels, the error callback and the bailout. */

#include <setjmp.h>
#include <stdarg.h>

#include "kovo_types.h"

KOVO_BEGIN_C

#define E_ERROR (1L << 0L)
#define E_WARNING (1L << 1L)
#define E_PARSE (1L << 2L)
#define E_NOTICE (1L << 3L)
#define E_CORE_ERROR (1L << 4L)
#define E_CORE_WARNING (1L << 5L)
#define E_COMPILE_ERROR (1L << 6L)
#define E_COMPILE_WARNING (1L << 7L)
#define E_USER_ERROR (1L << 8L)
#define E_USER_WARNING (1L << 9L)
#define E_USER_NOTICE (1L << 10L)
#define E_STRICT (1L << 11L)
#define E_RECOVERABLE_ERROR (1L << 12L)
#define E_DEPRECATED (1L << 13L)
#define E_USER_DEPRECATED (1L << 14L)
#define E_ALL (E_ERROR | E_WARNING | E_PARSE | E_NOTICE | E_CORE_ERROR | E_CORE_WARNING | E_COMPILE_ERROR \
        | E_COMPILE_WARNING | E_USER_ERROR | E_USER_WARNING | E_USER_NOTICE | E_RECOVERABLE_ERROR | E_DEPRECATED \
        | E_USER_DEPRECATED | E_STRICT)
/* Levels that end the request. */
#define E_FATAL_ERRORS (E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE)

/* The error callback: read, replaced and chained by extensions. Each
 * consumer formats from its own copy of `args` (va_copy). */
typedef void (*kovo_error_cb_t)(int type, const char *error_filename, const uint32_t error_lineno,
                                const char *format, va_list args);
KOVO_API extern kovo_error_cb_t kovo_error_cb;

/* Raises an error at the place the engine executes (or "Unknown", 0). */
KOVO_API void kovo_error(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Raises an error for an explicit file and line. */
KOVO_API void kovo_error_at(int type, const char *filename, uint32_t lineno, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KOVO_API void kovo_error_noreturn(int type, const char *format, ...) __attribute__((format(printf, 2, 3), noreturn));

/* Bailout: a fatal error (and exit) jumps to the current target. */
KOVO_API void kovo_bailout(void) __attribute__((noreturn));

#define kovo_try \
    { \
        sigjmp_buf *__kovo_orig_bailout = kovo_get_bailout(); \
        kovo_bool __kovo_bailout = 0; \
        sigjmp_buf __kovo_bailout_buf; \
        kovo_set_bailout(&__kovo_bailout_buf); \
        if (sigsetjmp(__kovo_bailout_buf, 0) == 0) {
#define kovo_catch \
        } else { \
            kovo_set_bailout(__kovo_orig_bailout); \
            __kovo_bailout = 1;
#define kovo_end_try \
        } \
        kovo_set_bailout(__kovo_orig_bailout); \
        (void)__kovo_bailout; \
    }

KOVO_API sigjmp_buf *kovo_get_bailout(void);
KOVO_API void kovo_set_bailout(sigjmp_buf *target);

KOVO_END_C

#endif /* KOVO_ERRORS_H */
