#ifndef MONITORROUTESTORE_H
#define MONITORROUTESTORE_H

// What the node agent's route check reads in the monitor's database, as the
// tests of the store reader make it in a store of another user's: its two
// tables, routed requests, and that user's process holding the store open in
// WAL mode while it shrinks the shared-memory file again and again. Needs
// root, as OtherUserSqliteWriter does.
#include "OtherUserSqliteWriter.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace MonitorRouteStore
{
inline QStringList tables()
{
    return {QStringLiteral("CREATE TABLE request_components (cluster_issue_id INTEGER)"),
            QStringLiteral("CREATE TABLE events (cluster_issue_id INTEGER, last_timestamp INTEGER)")};
}

/// `count` routed requests seen a minute from now, all of the issue `issue`
/// when it is given (the check then counts count × count rows), else each of
/// its own.
inline QStringList routes(int count, int issue = 0)
{
    const QString of = issue ? QString::number(issue) : QStringLiteral("i");
    const QString numbers =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) ").arg(count);
    return {numbers + QStringLiteral("INSERT INTO events SELECT %1, %2 FROM n")
                          .arg(of, QString::number(QDateTime::currentSecsSinceEpoch() + 60)),
            numbers + QStringLiteral("INSERT INTO request_components SELECT %1 FROM n").arg(of)};
}

/// The store `file` in WAL mode with `statements` run, held open by that
/// user's process, which shrinks the shared-memory file to nothing again and
/// again until stop() (two minutes at most).
class SharedMemoryShrinker
{
public:
    SharedMemoryShrinker(const QString& file, const QStringList& statements)
    {
        if (::pipe(_stop) != 0)
            return;
        const QByteArray shm = QFile::encodeName(file + QStringLiteral("-shm"));
        const int until = _stop[0];
        const int ours = _stop[1];
        _writer.reset(new OtherUserSqliteWriter(
            file,
            QStringList{QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA wal_autocheckpoint=0")} +
                statements,
            [shm, until, ours](const OtherUserSqliteWriter::Side&) {
                ::close(ours);
                const int fd = ::open(shm.constData(), O_RDWR);
                if (fd < 0)
                    return 80;
                pollfd stopped{until, POLLIN, 0};
                const QDateTime last = QDateTime::currentDateTime().addSecs(120);
                while (::poll(&stopped, 1, 0) == 0 && QDateTime::currentDateTime() < last)
                    (void)::ftruncate(fd, 0);
                return 0;
            }));
        ::close(_stop[0]);
        _stop[0] = -1;
    }
    ~SharedMemoryShrinker() { stop(); }
    SharedMemoryShrinker(const SharedMemoryShrinker&) = delete;
    SharedMemoryShrinker& operator=(const SharedMemoryShrinker&) = delete;

    bool ready() const { return _writer && _writer->ready(); }
    /// Ends the shrinking and waits for the writer, which may die of what it did.
    void stop()
    {
        if (_stop[1] >= 0)
            ::close(_stop[1]);
        _stop[1] = -1;
        if (_writer)
            _writer->release();
    }

private:
    int _stop[2] = {-1, -1};
    std::unique_ptr<OtherUserSqliteWriter> _writer;
};
} // namespace MonitorRouteStore

#endif // MONITORROUTESTORE_H
