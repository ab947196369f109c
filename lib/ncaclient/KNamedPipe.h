#ifndef KNAMEDPIPE_H
#define KNAMEDPIPE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// One connected Unix-domain stream socket of a channel between the node
/// agent and a sibling daemon: one write per call, reads bounded by a wait,
/// and the error of the last failing operation. The endpoint does not close
/// its descriptor when destroyed; the connecting and the accepting subclasses
/// close it through their own `disconnect`.
class KNamedPipe
{
public:
    /// Largest message either end accepts: commands and replies are small, and
    /// a peer must not make the reader allocate what it announces.
    static constexpr quint64 MaxMessageSize = 1024 * 1024;
    /// The last error after a wait that ran out.
    static constexpr int TimedOut = -2;

    explicit KNamedPipe(const QByteArray& path);
    virtual ~KNamedPipe();

    /// One send of the whole buffer. False with the error recorded when it
    /// fails; otherwise `written` holds what went out, which may be less than
    /// `size`. Writes block; `timeout` is not used. Never raises SIGPIPE.
    virtual bool write(const void* data, quint64 size, quint64& written, qint64 timeout);
    /// Waits up to `timeoutMs` (a negative value waits not at all) for input and
    /// reads what is there, at most `capacity` bytes. False on time-out (last
    /// error TimedOut), on an error, and at end of stream or a reset by the peer (last error EPIPE).
    virtual bool read(void* buffer, quint64 capacity, quint64& count, qint64 timeoutMs);
    /// Collects exactly `size` bytes within `timeoutSec` seconds. `out` is
    /// replaced only on success. A size above MaxMessageSize fails at once with
    /// EMSGSIZE; a hang-up or a hard error ends the wait early.
    virtual bool readMsg(quint64 size, QByteArray& out, qint64 timeoutSec);

    /// "Operation timed out" after a time-out, else the system's text for the
    /// recorded error, empty when none was recorded.
    QString getLastErrorString() const;
    /// True when the peer has gone (last error EPIPE).
    bool isLostConnection() const;
    int lastError() const { return _lastError; }

    const QByteArray& path() const { return _path; }
    int descriptor() const { return _fd; }

    /// "<dir>/<name><INSTALLATION_UID>.sock" in the local 8-bit encoding; a
    /// null `dir` means $KOVO_TMPDIR, else $TMPDIR, else /tmp.
    static QByteArray socketPath(const QByteArray& channelName, const QByteArray& dir = QByteArray());

protected:
    void setDescriptor(int fd) { _fd = fd; }
    void setLastError(int error) { _lastError = error; }

private:
    KNamedPipe(const KNamedPipe&) = delete;
    KNamedPipe& operator=(const KNamedPipe&) = delete;

    QByteArray _path;
    int _fd;
    int _lastError;
};

#endif // KNAMEDPIPE_H
