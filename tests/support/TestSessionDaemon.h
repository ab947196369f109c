#ifndef TESTSESSIONDAEMON_H
#define TESTSESSIONDAEMON_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

/// The node's session daemon for tests, from the protocol as the session
/// module speaks it: on a Unix socket and/or TCP 127.0.0.1 (port chosen by
/// the system), it runs the handshake (challenge, answer checked against its
/// credential, the digest-protected record of protocol id, ip and port),
/// then answers frames: sessions taken (locked per connection), put,
/// released and deleted, the strict take, the admin requests with scripted
/// texts, the high-availability retry and the session-id update, optional
/// compression, and faults. Records every frame it receives. Its own thread;
/// needs no event loop. Encodes everything itself, apart from the client code.
class TestSessionDaemon
{
public:
    /// One frame as received (data uncompressed when compression is on).
    struct Frame
    {
        int connection = 0; ///< 1 for the first accepted connection, and so on
        qint32 id = 0;
        qint32 data = 0;
        qint32 keyLength = 0;
        qint32 dataLength = 0; ///< as on the wire
        qint32 extraData = 0;
        qint32 properties = 0;
        qint32 reserved = 0;
        QByteArray key;
        QByteArray payload;
    };

    /// A scripted answer to a message id, in place of the built-in one.
    struct Reply
    {
        qint32 id = 1; ///< ID_OK
        qint32 data = 0;
        qint32 properties = 0;
        QByteArray key;
        QByteArray payload;
        /// Bytes sent as they are instead of a frame.
        QByteArray raw;
        bool useRaw = false;
        /// Close the connection instead of answering.
        bool close = false;
        /// Close the connection once the answer is sent.
        bool closeAfter = false;
        /// No answer at all (the connection stays open).
        bool silent = false;
        /// Waited before answering; cut short when the stand-in stops.
        int delayMs = 0;
        /// Sent a byte at a time with this pause between the bytes.
        int bytePauseMs = 0;

        static Reply ok(const QByteArray& payload = QByteArray(), qint32 properties = 0);
        static Reply fail(qint32 errorCode, qint32 properties = 0);
        static Reply rawBytes(const QByteArray& bytes);
        static Reply closeConnection();
    };

    enum class HandshakeFault
    {
        None,
        CloseBeforeChallenge, ///< accept, then close at once
        CloseBeforeRecord,    ///< check the answer, then close
        WrongDigest,          ///< a record whose digest does not match
        Silent                ///< accept, then never speak (until the client leaves)
    };

    TestSessionDaemon();
    ~TestSessionDaemon();
    TestSessionDaemon(const TestSessionDaemon&) = delete;
    TestSessionDaemon& operator=(const TestSessionDaemon&) = delete;

    /// Listens on a Unix socket at `path` and on TCP 127.0.0.1 (port 0:
    /// chosen by the system); false when it cannot. Call before `start`.
    bool listenUnix(const QString& path);
    bool listenTcp();
    bool start();
    /// Stops serving and closes every connection (also done by the destructor).
    void stop();

    QString socketPath() const;
    quint16 port() const;

    // --- handshake --------------------------------------------------------
    /// The password the answer must prove; default: the decimal text of the
    /// module's default credential.
    void setCredential(const QByteArray& password);
    /// The protocol id the record reports (default 262).
    void setProtocolId(qint32 id);
    /// This node as the daemon describes it in the record.
    void setHost(qint32 ip, qint32 port);
    void setHandshakeFault(HandshakeFault fault);
    /// Overrides the challenge length word (the challenge bytes stay).
    void setChallengeLengthWord(quint32 length);
    /// Answers that proved the credential / that did not; the protocol ids the clients sent.
    int handshakesAccepted() const;
    int handshakesRefused() const;
    QList<qint32> clientProtocolIds() const;
    QByteArray lastChallenge() const;

    // --- sessions ----------------------------------------------------------
    void setCompression(bool on);
    void storeSession(const QByteArray& key, const QByteArray& data);
    bool hasSession(const QByteArray& key) const;
    QByteArray sessionData(const QByteArray& key) const;
    /// Whether a connection holds the session taken.
    bool isLocked(const QByteArray& key) const;
    /// Another client holds the session (made when missing): the next
    /// `takes` takes answer EC_LOCKED, then it is free; -1 holds it for good.
    void lockByOtherClient(const QByteArray& key, int takes = -1);
    /// The next `count` requests of `id` without MP_MASTER_FAILED_RETRY fail
    /// with EC_NOT_MASTER and MP_MASTER_FAILED_RETRY.
    void failMasterOnce(qint32 id, int count = 1);
    /// The next successful take moves the session to `newKey` and answers
    /// with that key and MP_UPDATE_ID.
    void updateIdOnNextTake(const QByteArray& newKey);
    /// The text (data part) an admin request answers with.
    void setAdminText(qint32 id, const QByteArray& text);

    /// Answers to `id`, used in turn; the last one stays in force. An empty
    /// list restores the built-in answer.
    void script(qint32 id, const QList<Reply>& replies);

    // --- what was received ---------------------------------------------------
    QList<Frame> frames() const;
    QList<qint32> frameIds() const;
    bool waitForFrames(int count, int timeoutMs = 10000) const;
    void clearFrames();
    int connectionsAccepted() const;
    /// Connections whose peer has gone (or that the stand-in closed).
    int connectionsClosed() const;
    bool waitForConnectionsClosed(int count, int timeoutMs = 10000) const;

    /// The frame bytes for a reply, as the stand-in writes them (compression
    /// as set), for tests that hand-craft replies.
    QByteArray encodeFrame(const Reply& reply) const;

    class Private;

private:
    std::unique_ptr<Private> d;
};

#endif // TESTSESSIONDAEMON_H
