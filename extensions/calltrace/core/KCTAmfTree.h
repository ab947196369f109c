#ifndef KCTAMFTREE_H
#define KCTAMFTREE_H

// The AMF3 document of a stored dump: the request as a tree of nodes (calls,
// includes, output writes, headers, errors, exits, user events, crash), the
// per-function statistics and the list of user events.

#include "KCTDumpFormat.h"

#include "kovo_var.h"

#include <cstdio>

extern "C" {
/// Appends the document of the dump mapped at `buf` (as trx_read_file gives
/// it) to `out`. Returns 0, or -1 with nothing appended when the dump is
/// damaged (a record, value or address outside the dump, or more top-level
/// nodes than the document's one-byte count can hold).
int trx_dump_amf_tree(smart_str* out, const unsigned char* buf, const kovo_monitor_dump_header* dump);

/// Writes the document to `file` in one write and flushes it. Returns 0, or
/// -1 when the dump is damaged (nothing written) or the write failed.
int trx_dump_amf_tree_file(FILE* file, const unsigned char* buf, const kovo_monitor_dump_header* dump);
}

#endif // KCTAMFTREE_H
