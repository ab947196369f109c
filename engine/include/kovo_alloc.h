#ifndef KOVO_ALLOC_H
#define KOVO_ALLOC_H

/* Request memory (released at request end) and persistent memory (process
 * heap). The request allocator keeps the accounting that the memory-usage
 * functions report. */

#include "kovo_types.h"

KOVO_BEGIN_C

KOVO_API void *emalloc(size_t size);
KOVO_API void *ecalloc(size_t nmemb, size_t size);
KOVO_API void *erealloc(void *ptr, size_t size);
KOVO_API void efree(void *ptr);
KOVO_API char *estrdup(const char *s);
KOVO_API char *estrndup(const char *s, size_t length);
KOVO_API void *ememdup(const void *p, size_t size);

/* Persistent when `persistent` is non-zero, else request memory. */
KOVO_API void *pemalloc(size_t size, int persistent);
KOVO_API void *perealloc(void *ptr, size_t size, int persistent);
KOVO_API void pefree(void *ptr, int persistent);
KOVO_API char *pestrdup(const char *s, int persistent);

/* Bytes in use by the engine's request allocator (plus memory the running
 * script is scripted to hold); `real` asks for the size taken from the system,
 * which this engine accounts the same way. */
KOVO_API size_t kovo_memory_usage(int real);
KOVO_API size_t kovo_memory_peak_usage(int real);

KOVO_END_C

#endif /* KOVO_ALLOC_H */
