#ifndef KCTAMFSUMMARY_H
#define KCTAMFSUMMARY_H

// The AMF3 summary of a stored dump: the caller's id, the request's URLs and
// host from the dump's first record, the dump's size, a date text and the dump
// reason, as one AMF3 array of seven elements.

#include "KCTDumpFormat.h"

#include "kovo_var.h"

extern "C" {
/// Appends the summary of the dump mapped at `buf` (as trx_read_file gives
/// it) to `out`. `date` and `id` are zero-terminated texts. Returns 0, or -1
/// with nothing appended when the first record is not a readable startup
/// record inside the dump.
int trx_dump_amf_inspect(smart_str* out, const unsigned char* buf, const kovo_monitor_dump_header* dump,
                         const char* date, const char* id);
}

#endif // KCTAMFSUMMARY_H
