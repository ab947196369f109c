#ifndef KSOCKETBASE_H
#define KSOCKETBASE_H

#include "KMessageBase.h"

#include <QtCore/QList>

#include <cstddef>

class KMessageGenerator;
class QDeadlineTimer;
struct iovec;

/// A stream socket descriptor carrying batch frames: an 8-byte body length in
/// host order, then a data-stream body of a count and, per message, its type
/// and its body as a byte array. Failures throw KException with fixed texts.
///
/// Sending side: every write of a frame, and every connect of KSocketClient,
/// is bounded by timeoutMs() in all, so a stalled peer costs at most that.
/// Receiving side: reads block; frames above MaxFrameLength are refused.
class KSocketBase
{
public:
    typedef qint32 socket_t;
    enum eStatus
    {
        kSuccess = 0,
        kTimeout = 1,
        kConnectionClosed = 2
    };

    /// Owns `fd` (may be -1).
    explicit KSocketBase(socket_t fd = -1);
    virtual ~KSocketBase();

    static void initialize();
    static bool isInitialized();
    /// strerror of the current errno.
    static QString error();

    socket_t fd() const { return m_socket; }
    /// Hands the descriptor out without closing it.
    socket_t release();
    /// Shuts the descriptor down both ways and closes it.
    void destroy();
    /// Sets O_NONBLOCK when `flag` is true, clears it when false.
    void makeSocketBlocking(bool flag);

    /// -1 returns kSuccess at once without looking at the socket.
    eStatus selectReadMS(qint64 ms);
    eStatus selectWriteMS(qint64 ms);
    static eStatus selectReadMS(const QList<socket_t>& fds, QList<socket_t>& readable, qint64 ms);

    /// One receive into a zeroed buffer; `count` is all ones when it failed.
    eStatus read(char* buffer, size_t size, quint64& count);
    /// Sends every byte within timeoutMs().
    qint64 send(const char* data, size_t length);
    eStatus readWithTimeoutMS(QByteArray& data, qint64 ms);
    QByteArray readByteArray();
    void writeByteArray(const QByteArray& data);
    KMessageList readMessages(KMessageGenerator* generator);
    void writeMessages(const KMessageList& messages);
    /// The frame of `messages` followed by `framesCount` messages already
    /// written in their frame form (the bytes of `pieces` in order), as if
    /// they ended the list, within a deadline of the caller's (one that
    /// bounds more than this write) instead of timeoutMs().
    void writeMessages(const KMessageList& messages, const iovec* pieces, int pieceCount, int framesCount,
                       const QDeadlineTimer& deadline);

    /// The limit of one send, frame write or connect; a negative value waits
    /// without limit.
    void setTimeoutMs(qint64 ms) { m_timeoutMs = ms; }
    qint64 timeoutMs() const { return m_timeoutMs; }

    static constexpr qint64 DefaultTimeoutMs = 1000;
    /// The largest frame body a reader accepts.
    static constexpr qint64 MaxFrameLength = 16 * 1024 * 1024;

protected:
    /// Before each write of a frame or buffer on an open socket: a subclass
    /// that may no longer send on it closes it and throws KException here.
    virtual void beforeSend() {}
    void checkSocket() const;
    eStatus selectMS(qint64 ms, bool forWrite);
    qint64 sendUntil(const char* data, size_t length, const QDeadlineTimer& deadline);
    /// Every byte of the pieces in order (they are advanced past what went).
    qint64 sendPiecesUntil(iovec* pieces, int count, const QDeadlineTimer& deadline);
    /// Until the socket has room; throws when the deadline passes first.
    void waitWritable(const QDeadlineTimer& deadline);
    void receiveExactly(char* buffer, qint64 length);

    socket_t m_socket;
    bool m_closeOnExit;
    qint64 m_timeoutMs;
};

#endif // KSOCKETBASE_H
