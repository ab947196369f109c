#ifndef KDBUNTRUSTEDFILE_H
#define KDBUNTRUSTEDFILE_H

#include <chrono>

struct sqlite3;

/// What a connection to an SQLite file whose content another user writes
/// is held to, whoever opens it (the database guard of a daemon, a reader
/// process that becomes that user): that user may put any schema there.
namespace KDbUntrustedFile
{
/// SQLite's defences for such a file: SQLITE_DBCONFIG_DEFENSIVE, the schema
/// untrusted (no function a view, trigger or default names runs unless
/// SQLite deems it harmless: as PRAGMA trusted_schema=OFF) and no
/// memory-mapped reads (as PRAGMA mmap_size=0, without a statement that
/// would read the file).
void defend(sqlite3* db);

/// SQLite looks at a progress handler every so many steps of a statement:
/// a never-ending one is seen within microseconds, a plain one not at all.
constexpr int StepsBetweenLooks = 1000;

/// One deadline for every statement of a connection (a reader's whole
/// request): past it a statement stops, whatever the file makes it do, and
/// fails as SQLite's "interrupted".
struct Deadline
{
    std::chrono::steady_clock::time_point at;
    bool passed = false;
};
/// Holds the connection's statements to `deadline`, which outlives it.
void holdTo(sqlite3* db, Deadline* deadline);
} // namespace KDbUntrustedFile

#endif // KDBUNTRUSTEDFILE_H
