#ifndef KCTDUMPSQLITE_H
#define KCTDUMPSQLITE_H

#include "KCTDumpFormat.h"

/// Converts one loaded trace dump into its trace database `<dump>.db` beside
/// the dump. `dump` is the dump's header, `buf` its record area followed by
/// the additional data (both as the dump reader loaded them, kept loaded for
/// the whole call), `dumpName` the dump's path in UTF-8.
///
/// Returns the database path in the local 8-bit encoding, allocated with
/// malloc (the caller frees it), or null when the conversion failed: the dump
/// is damaged or the database cannot be written. A failed conversion leaves no
/// database behind and logs its reason on the tracer log. Nothing is thrown.
extern "C" char* KCTDumper_DumpSqlite(const kovo_monitor_dump_header* dump, const unsigned char* buf,
                                      const char* dumpName);

#endif // KCTDUMPSQLITE_H
