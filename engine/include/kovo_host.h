#ifndef KOVO_HOST_H
#define KOVO_HOST_H

/* What the request host offers beyond the engine: a record of what ran
 * (tests and operators read it) and the scripted clock. */

#include "kovo_types.h"

KOVO_BEGIN_C

/* Adds a note to the record of the running process. */
KOVO_API void kovo_host_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Moves the process clock (gettimeofday, time) forward without waiting. */
KOVO_API void kovo_host_clock_advance(kovo_long microseconds);
KOVO_API kovo_long kovo_host_clock_offset(void);

KOVO_END_C

#endif /* KOVO_HOST_H */
