#ifndef DAEMONFILES_OLDFILEREADER_H
#define DAEMONFILES_OLDFILEREADER_H

// The reader of a database that root takes back from another user: a
// process of its own, `bin/daemonfiles read-database <uid> <gid> <file>`,
// that root starts for each such file and that becomes that user before it
// opens anything (KReaderProcess: that user's group alone, not dumpable,
// the reader's limits). It reads the file with SQLite's defences for a file
// it does not trust, as that user (who may have left a hot journal there,
// which SQLite then rolls back with that user's rights), and hands root the
// rows of the tables root asks for (RowStream), then holds the database's
// write lock until root lets it go: no commit of anyone's lands between the
// read and root's exchange of the file.

#include "RowStream.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

struct sqlite3;

namespace DaemonFiles
{
struct ReadLimits
{
    /// How long a lock of another process's is waited for.
    int busyMs = 2000;
    /// From the open to the last row: SQLite stops the read after it.
    int deadlineMs = 30000;
};

/// The command's whole run: the request comes on standard input (its
/// length as 4 bytes, then RowStream::encodeRequest's bytes), the stream
/// goes to standard output; once that is through, it waits for standard
/// input's end, which root's release (or its end) brings. Exit status 0
/// when the read was whole, 1 otherwise.
int readDatabaseCommand(int argc, char** argv);

/// The database a read leaves open, its write lock held; closed (the lock
/// let go) when it goes. The command itself ends without closing it, so
/// that SQLite writes nothing more into the file (no checkpoint).
class HeldDatabase
{
public:
    HeldDatabase() = default;
    ~HeldDatabase();
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;

    sqlite3* db = nullptr;
};

/// The read, by the process as it is: `file` with the defences, its rows of
/// `tables` and the names of what else it holds onto `out`, then 'Z'; or
/// 'F' with why not. True when it is whole, the lock held in `held`.
bool readDatabase(const QByteArray& file, const QList<RowStream::Table>& tables, RowStream::Writer& out,
                  HeldDatabase* held, const ReadLimits& limits = ReadLimits());
} // namespace DaemonFiles

#endif // DAEMONFILES_OLDFILEREADER_H
