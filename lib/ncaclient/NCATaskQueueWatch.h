#ifndef NCATASKQUEUEWATCH_H
#define NCATASKQUEUEWATCH_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The writes to the node agent's task queue where the queue is a file: on a
/// single server NCA_TASKS lives in the SQLite file nca.db, and every process
/// that queues a row or takes one away writes that file (or, in WAL mode, its
/// "-wal" beside it). A loop that polls the queue waits on this as well, so
/// that a row's writer wakes it instead of its next look; its own poll stays
/// as the fallback. A write says only that something changed: the waiter
/// looks at the table to know what. A cluster's MySQL schema has no file;
/// nothing is watched then and isWatching() is false.
class NCATaskQueueWatch
{
public:
    enum Wake
    {
        TimedOut,
        Changed,
        /// The other descriptor given to wait() became readable.
        Other
    };

    /// Watches `databaseFile` (an SQLite file); an empty name or a file that
    /// cannot be watched gives an inactive watch.
    explicit NCATaskQueueWatch(const QString& databaseFile);
    ~NCATaskQueueWatch();
    NCATaskQueueWatch(const NCATaskQueueWatch&) = delete;
    NCATaskQueueWatch& operator=(const NCATaskQueueWatch&) = delete;

    bool isWatching() const { return _fd >= 0 && _fileWatch >= 0; }
    QString file() const { return _file; }

    /// Takes the notifications that arrived; true when there was one.
    bool drain();
    /// Waits up to `timeoutMs` for a write to the queue's file or, when
    /// `otherFd` is not negative, for that descriptor to become readable (it
    /// is not read). A write ends the wait only once its notifications are
    /// taken, so the next wait waits for a new one.
    Wake wait(int timeoutMs, int otherFd = -1);

private:
    /// Watches the file again when it was replaced, and its log once it exists.
    void rewatch();

    QString _file;
    QByteArray _encodedFile;
    QByteArray _encodedLog;
    int _fd = -1;
    int _fileWatch = -1;
    quint64 _fileInode = 0;
    int _logWatch = -1;
};

#endif // NCATASKQUEUEWATCH_H
