#ifndef TESTSTATSDDAEMON_H
#define TESTSTATSDDAEMON_H

#include "KMessageBase.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

/// A stand-in for the outside statistics daemon: listens on a Unix socket,
/// reads batch frames with the transport's own reader and keeps every entry
/// (type and body bytes). It can read normally, stall (accept and never
/// read), or close each connection after a number of frames. Waits are bounded.
class TestStatsdDaemon
{
public:
    enum Mode
    {
        Read,
        Stall
    };
    struct Entry
    {
        qint32 type;
        QByteArray body;
    };

    /// Listens at `socketPath` at once.
    explicit TestStatsdDaemon(const QString& socketPath, Mode mode = Read);
    ~TestStatsdDaemon();
    TestStatsdDaemon(const TestStatsdDaemon&) = delete;
    TestStatsdDaemon& operator=(const TestStatsdDaemon&) = delete;

    QString connectionString() const { return QStringLiteral("unix://") + _path; }
    /// Each connection is closed after it carried this many frames (0: never).
    void closeAfterFrames(int frames) { _closeAfter = frames; }

    /// Frames read so far, each the list of its entries.
    QList<QList<Entry>> frames() const;
    int connectionsAccepted() const { return _accepted; }
    int connectionsClosed() const { return _closed; }
    /// True once `count` frames came within `ms`.
    bool waitForFrames(int count, int ms = 10000) const;
    bool waitForClosed(int count, int ms = 10000) const;

private:
    void serve();

    QString _path;
    Mode _mode;
    std::atomic<int> _closeAfter{0};
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::atomic<int> _accepted{0};
    std::atomic<int> _closed{0};
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    QList<QList<Entry>> _frames;
    std::thread _thread;
};

#endif // TESTSTATSDDAEMON_H
