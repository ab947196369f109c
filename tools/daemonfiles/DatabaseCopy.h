#ifndef DAEMONFILES_DATABASECOPY_H
#define DAEMONFILES_DATABASECOPY_H

#include <QtCore/QByteArray>

namespace DaemonFiles
{
/// How long a whole copy of a database may take, in seconds, and how long
/// it waits at most for a lock another process holds on it.
const int CopySeconds = 10;
const int CopyLockWaitMs = 2000;

struct CopyOutcome
{
    bool whole = false;
    /// Why no whole copy was made.
    QByteArray why;
};

/// Copies the SQLite database at `source` whole into the empty file at
/// `target`, under SQLite's own locking (its backup, the source opened
/// read-only, its write-ahead log read with it), in a child process that
/// has `seconds` at most: the source is another user's, who may hold a lock
/// on it for ever, or change it (a shared memory file cut short) under the
/// reader until the reader crashes. The child reads with the schema
/// untrusted, in defensive mode and without memory maps.
CopyOutcome copyWhole(const QByteArray& source, const QByteArray& target, int seconds = CopySeconds);
} // namespace DaemonFiles

#endif // DAEMONFILES_DATABASECOPY_H
