#ifndef TESTEVENTSLISTENER_H
#define TESTEVENTSLISTENER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class KMEventsReport;

/// A stand-in for the event daemon's events socket: accepts connections on a
/// Unix socket and on 127.0.0.1, reads frames (a 4-byte big-endian length and
/// the body) on a thread of its own and keeps every body it received. It can
/// drop its connections, stop reading (a stalled daemon), and create and
/// rewrite the daemon's up-time stamp "CollectorUptimeSHM".
class TestEventsListener
{
public:
    /// Listens on `unixPath` and on an ephemeral TCP port of 127.0.0.1.
    explicit TestEventsListener(const QString& unixPath);
    ~TestEventsListener();
    TestEventsListener(const TestEventsListener&) = delete;
    TestEventsListener& operator=(const TestEventsListener&) = delete;

    bool isListening() const { return _unixFd != -1 && _tcpFd != -1; }
    const QString& unixPath() const { return _unixPath; }
    quint16 tcpPort() const { return _tcpPort; }
    /// "tcp://127.0.0.1:<port>".
    QString tcpUri() const;

    /// Waits until at least `count` frames have arrived; false on time-out.
    bool waitForFrames(int count, int timeoutMs = 5000);
    QList<QByteArray> frames() const;
    int frameCount() const;
    /// Connections accepted so far.
    int acceptedConnections() const;
    /// Reads frame `index` into an empty report; false when it does not decode.
    bool decodeFrame(int index, KMEventsReport& report) const;

    /// Closes every accepted connection (the daemon dropped its clients).
    void dropConnections();
    /// While off, accepted connections are not read (a stalled daemon).
    void setReading(bool reading);
    /// While off, frames are only counted (long benchmark runs).
    void setKeepingFrames(bool keeping);

    /// Creates the up-time stamp segment (8 bytes) when missing and writes
    /// `seconds` into it, as the daemon does at start-up.
    static bool writeCollectorStamp(qint64 seconds);
    /// Removes the stamp's file.
    static void removeCollectorStamp();

private:
    void run();
    void wake();
    bool readFrom(int fd, QByteArray& pending);

    QString _unixPath;
    int _unixFd = -1;
    int _tcpFd = -1;
    quint16 _tcpPort = 0;
    int _wakePipe[2] = {-1, -1};

    mutable std::mutex _mutex;
    std::condition_variable _arrived;
    QList<QByteArray> _frames;
    int _frameCount = 0;
    bool _keepingFrames = true;
    std::vector<int> _clients;
    int _accepted = 0;
    bool _dropRequested = false;
    bool _reading = true;
    bool _stop = false;
    std::thread _thread;
};

#endif // TESTEVENTSLISTENER_H
