#ifndef KCTDUMPFILE_H
#define KCTDUMPFILE_H

// Opening a stored trace dump for the converters: the header is checked, the
// file's size must be exactly what the header announces, every record must be
// framed inside the record area, and then the whole dump is mapped read-only.

#include "KCTDumpFormat.h"

extern "C" {
/// Maps the dump open on `fd` (read access; it may be closed afterwards).
/// `hdr` receives the 48-byte header as soon as it could be read, even when a
/// later check refuses the dump. Failures are logged on the tracer log and,
/// when `report` is non-zero, raised as PHP warnings. Returns the first byte of
/// the record area (the additional data follow it), or null with nothing left
/// mapped.
const unsigned char* trx_read_file(int fd, kovo_monitor_dump_header* hdr, int report);

/// Releases the mapping of a pointer returned by trx_read_file; 0 on success.
int trx_close_file(const unsigned char* buf);
}

#endif // KCTDUMPFILE_H
