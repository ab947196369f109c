#ifndef KCT_DUMPBINARY_H
#define KCT_DUMPBINARY_H

/* The binary dump of the request's trace buffer: the header, the record area
 * with every engine pointer relocated into the additional data, and the
 * additional data (texts, class and function entries). Strings the privacy
 * blacklist covers are overwritten with '*' on the way. Relocation and
 * masking change the buffer in place: it is good for nothing else after. */

#include <stdint.h>

/* Writes the binary dump to the open descriptor (positioned at 0); false with
 * errno set when a part could not be written whole. */
bool kovo_monitor_store_dump_binary(int fd);

/* Masks the blacklisted strings of the record area in place without
 * relocating anything, as the text formats need. */
void kct_mask_records(void);

/* Makes the crash dump possible without allocation inside the signal: the
 * pointer table's storage and the privacy switch are taken now. */
void kct_prepare_crash_dump(void);
/* The binary dump from inside the crash handler: async-signal-safe, no
 * allocation, no stdio. Pointers are relocated through the table prepared
 * beforehand (without it, or once it is full, every occurrence gets an entry
 * of its own); with the privacy filter on, every stored string of a value,
 * write or error is masked whole, as the filter's matching cannot run in a
 * signal. False with errno set when a part could not be written. */
bool kct_crash_dump_binary(int fd);

#endif /* KCT_DUMPBINARY_H */
