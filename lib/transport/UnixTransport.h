#ifndef UNIXTRANSPORT_H
#define UNIXTRANSPORT_H

#include "Transport.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <atomic>
#include <poll.h>

class AbstractUnixConnectionContext;

/// The socket transport over Unix-domain and TCP stream sockets. One thread,
/// the one that calls exec(), polls every connection, reads frames (a 4-byte
/// big-endian length and the body) and hands complete ones to the message
/// handler, writes queued messages, and closes connections that fail or hang
/// up. Listener threads hand connections over through a locked request set
/// that the poll thread drains at the start of each pass; a wake-up
/// descriptor in the poll set makes it do so at once.
///
/// The bytes of frames still being received are held by the transport until
/// the frame is complete; all connections share one budget for them, so that
/// many peers sending large frames slowly cannot take the process's memory.
class UnixTransport : public Transport
{
public:
    /// How long one poll waits when nothing happens. Nothing waits for it: a
    /// new connection, a removal request and a stop wake the loop.
    static const int PollTimeoutMs = 500;
    /// The most one read of a frame body takes, so that a body grows with
    /// what actually arrived rather than with what its length announced.
    static constexpr qint32 ReadChunkBytes = 65536;
    /// At a stop, frames already waiting are still read; a peer that keeps
    /// writing is cut off after this long.
    static const int StopDrainLimitMs = 5000;

    /// Makes the process ignore SIGPIPE.
    UnixTransport();
    ~UnixTransport() override;

    void addConnectionContext(ConnectionContext* context) override;
    void removeConnectionContext(ConnectionContext* context) override;
    /// Poll thread only. An empty message is refused with KWriteException.
    void postMessage(CommMessage message, ConnectionContext* context) override;
    /// Runs the poll loop until shutdown(); then stops the listeners, reads
    /// and delivers the frames peers had already written, and closes every
    /// connection.
    void exec() override;
    /// Only asks the loop to stop; returns at once. Any thread.
    void shutdown() override;

    void disconnect(ConnectionContext* context);

    /// A frame announcing a longer body (or a negative length) closes its
    /// connection. Set before exec().
    void setMaxMessageSize(qint32 bytes) { _maxMessageSize = bytes; }
    qint32 maxMessageSize() const { return _maxMessageSize; }
    /// The bytes that partly received frames of all connections may hold
    /// together; a connection whose frame would take more is closed and the
    /// closing logged. Set before exec().
    void setPendingBytesBudget(qint64 bytes) { _pendingBytesBudget = bytes; }
    qint64 pendingBytesBudget() const { return _pendingBytesBudget; }
    /// What partly received frames hold now; any thread.
    qint64 pendingBytes() const { return _pendingBytes; }
    /// How long an idle poll waits (-1: until woken). Set before exec().
    void setPollTimeoutMs(int ms) { _pollTimeoutMs = ms; }

    /// The frame reader without the poll loop, for a transport whose loop
    /// does not run: reads what the connection's descriptor holds now, frame
    /// part after frame part, delivering each complete frame to the message
    /// handler. True when the descriptor has nothing more for now; false when
    /// the connection ended (the peer closed, a frame was refused, a read
    /// failed), and then the context is freed and its descriptor closed. A
    /// failed read also throws, as in the loop. Takes ownership of `context`.
    bool readAvailable(ConnectionContext* context);

private:
    void requestToAddConnectionContext(AbstractUnixConnectionContext* context);
    void reallyAddConnectionContext(AbstractUnixConnectionContext* context);
    void requestToRemoveConnectionContext(AbstractUnixConnectionContext* context);
    /// Removes the context now and drops a removal request still pending for it.
    void removeNow(AbstractUnixConnectionContext* context);
    void reallyRemoveConnectionContext(AbstractUnixConnectionContext* context);
    /// One poll and the work it found; the number of ready connections.
    int runPass(int timeoutMs);
    /// runPass, its failures going to the error handler (then 1: a pass
    /// that did not finish may have left work).
    int runPassReporting(int timeoutMs);
    /// After the listeners stopped: passes without waiting until nothing is
    /// readable any more (or StopDrainLimitMs has passed).
    void drainReadable();
    /// Reads at most one body chunk and delivers at most one message; true
    /// when it took bytes or ended the connection.
    bool read(AbstractUnixConnectionContext* context);
    /// Makes a poll that waits return now; any thread.
    void wake();
    /// Empties the wake-up descriptor after a poll found it readable.
    void clearWake();
    /// Writes at most one body chunk of the first queued message.
    void write(AbstractUnixConnectionContext* context);
    void setWriteInterest(AbstractUnixConnectionContext* context, bool on);
    /// Logs the failed call, asks for the connection's removal and throws;
    /// `part` names the frame part ("message header", ...).
    [[noreturn]] void failRead(AbstractUnixConnectionContext* context, const char* part);
    [[noreturn]] void failWrite(AbstractUnixConnectionContext* context, const char* part);

    QHash<int, AbstractUnixConnectionContext*> _contextsByFd;
    QVector<pollfd> _pollSet;
    std::atomic<bool> _stop;
    bool _draining;
    QSet<AbstractUnixConnectionContext*> _toRemove;
    QSet<AbstractUnixConnectionContext*> _toAdd;
    KMutex _removeMutex;
    KMutex _addMutex;
    qint32 _maxMessageSize;
    qint64 _pendingBytesBudget;
    /// Written by the poll thread only.
    std::atomic<qint64> _pendingBytes;
    int _pollTimeoutMs;
    /// An eventfd, the first entry of the poll set; -1 when none could be made.
    int _wakeFd;
};

#endif // UNIXTRANSPORT_H
