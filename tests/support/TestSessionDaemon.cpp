/*
 * Plays the session daemon inside the test process, on a Unix socket, a loopback TCP port or both.
 * An acceptor thread starts one worker thread per connection; the worker performs the handshake,
 * then reads frames, records each, lets decide choose the reply and writes it out. Settings,
 * sessions and recorded frames are shared between these threads and the test under one mutex, and
 * one condition variable announces changes to waiting tests. Listeners have to be opened before
 * start, and stop ends and joins every thread.
 */
#include "TestSessionDaemon.h"

#include "KSHA256.h"
#include "SessionProtocol.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QtEndian>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// Far beyond anything a test sends; a bigger header is a client fault.
constexpr qint32 kMaxKey = 1 << 20;
// serve checks both limits before it allocates a buffer, and drops the connection when one is
// exceeded.
constexpr qint32 kMaxData = 1 << 28;

// The byte order of every word on the wire: 262 becomes 00 00 01 06.
QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A stream socket may hand over fewer bytes than asked for, hence the loop. False means an error
// or that the peer closed before `size` bytes came; a size of 0 succeeds without touching the
// socket.
bool readExact(int fd, char* buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by
        // default end the whole test process.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

} // namespace

TestSessionDaemon::Reply TestSessionDaemon::Reply::ok(const QByteArray& payload, qint32 properties)
{
    Reply reply;
    reply.payload = payload;
    reply.properties = properties;
    return reply;
}

// The error code travels in the header's data word; there is no payload.
TestSessionDaemon::Reply TestSessionDaemon::Reply::fail(qint32 errorCode, qint32 properties)
{
    Reply reply;
    reply.id = ID_FAIL;
    reply.data = errorCode;
    reply.properties = properties;
    return reply;
}

// These bytes skip encode, so neither header nor compression is added and a test can send
// malformed replies.
TestSessionDaemon::Reply TestSessionDaemon::Reply::rawBytes(const QByteArray& bytes)
{
    Reply reply;
    reply.raw = bytes;
    reply.useRaw = true;
    return reply;
}

TestSessionDaemon::Reply TestSessionDaemon::Reply::closeConnection()
{
    Reply reply;
    reply.close = true;
    return reply;
}

class TestSessionDaemon::Private
{
public:
    // A stored session with its lock. A foreign hold with foreignTakes 2 refuses two takes,
    // counting down to 0, and the third take clears the hold and succeeds. With -1 the count never
    // moves, and the hold lasts until the session is put or deleted.
    struct StoredSession
    {
        QByteArray data;
        int holder = 0; // the connection that took it, 0 when free, -1 another client
        int foreignTakes = 0; // takes the other client's hold still refuses (-1: all)
    };

    // Guards the settings, sessions, counters and lists below. decide, releaseLocks and encode
    // expect the caller to hold it and must not lock it again, since std::mutex is not recursive;
    // pause locks it itself and must be called without it.
    mutable std::mutex mutex;
    // Notified after a handshake verdict, a recorded frame, the end of a connection and a stop.
    mutable std::condition_variable changed;
    int unixListener = -1;
    int tcpListener = -1;
    // An eventfd that lets stop interrupt the acceptor's poll; it exists only between start and
    // stop.
    int wake = -1;
    QString path;
    quint16 tcpPort = 0;
    std::thread acceptor;
    std::vector<std::thread> workers;
    // An entry means the descriptor is still open. The worker removes it and closes the descriptor
    // under the mutex, so stop cannot shut down a number the system has since given to something
    // else.
    QMap<int, int> openConnections; // connection number -> descriptor
    bool stopping = false;
    bool running = false;

    QByteArray credential = QByteArray::number(DEFAULT_HANDSHAKE_CREDENTIAL);
    qint32 protocolId = 262;
    qint32 hostIp = 0;
    qint32 hostPort = 0;
    HandshakeFault fault = HandshakeFault::None;
    bool challengeLengthSet = false;
    quint32 challengeLength = 0;
    int accepted = 0;
    int refused = 0;
    QList<qint32> clientIds;
    QByteArray lastChallenge;

    bool compression = false;
    QMap<QByteArray, StoredSession> sessions;
    // Message id -> how many more requests get the not-master error.
    QMap<qint32, int> masterFailures;
    QByteArray nextTakeKey;
    QMap<qint32, QByteArray> adminTexts{{ID_FETCH_STATS, "1:2:3:4:5:6:7"},
                                        {ID_GRACEFUL_SHUTDOWN, "1"},
                                        {ID_GET_LAST_ERROR, ""},
                                        {ID_GET_LAST_ERROR_CODE, "0"},
                                        {ID_GET_DAEMON_STATUS, "2"},
                                        {ID_RESET_LAST_ERROR, "1"},
                                        {ID_RELOAD_CONFIGURATION, "1"},
                                        {ID_GET_KNOWN_HOSTS, ""},
                                        {ID_GET_REPLACEMENTS_LIST, ""},
                                        {ID_GET_VERBOSITY_LEVEL, "2"},
                                        {ID_SET_VERBOSITY_LEVEL, "1"}};
    // Message id -> replies that take precedence over the built-in behaviour.
    QMap<qint32, QList<Reply>> scripts;
    QList<Frame> frames;
    int connections = 0;
    int closed = 0;

    void acceptLoop();
    void serve(int number, int fd);
    bool handshake(int fd);
    bool decide(int number, const Frame& frame, Reply& reply);
    void releaseLocks(int number);
    void pause(int ms);
    QByteArray encode(const Reply& reply) const;
};

// Writes seven header words in the order serve reads them, then key and data. The size word counts
// the data after compression: uncompressed, a 3-byte key and 5-byte payload make 28 + 3 + 5 = 36
// bytes. qCompress puts the original length in front of the zlib stream, as serve's qUncompress
// expects.
QByteArray TestSessionDaemon::Private::encode(const Reply& reply) const
{
    const QByteArray data = compression && !reply.payload.isEmpty() ? qCompress(reply.payload) : reply.payload;
    QByteArray bytes;
    for (qint32 word : {reply.id, reply.data, qint32(reply.key.size()), qint32(data.size()), qint32(0),
                        reply.properties, qint32(0)})
        bytes += bigEndian(quint32(word));
    return bytes + reply.key + data;
}

void TestSessionDaemon::Private::pause(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting on the condition instead of sleeping lets stop cut a long delay short. The predicate
    // keeps other notifications from ending it early.
    changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void TestSessionDaemon::Private::acceptLoop()
{
    for (;;) {
        // poll ignores negative descriptors, so a listener that was never opened needs no special
        // case.
        pollfd fds[3] = {{wake, POLLIN, 0}, {unixListener, POLLIN, 0}, {tcpListener, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Nobody reads the eventfd, so once written it stays readable and cannot be missed.
        if (fds[0].revents)
            return;
        for (int i = 1; i < 3; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the same lock that stop holds while it shuts connections down. A
            // connection added after that would never be shut down, and joining its worker could
            // hang.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Numbers start at 1, so no connection can be mistaken for the holder values 0 (free)
            // and -1 (another client).
            const int number = ++connections;
            openConnections.insert(number, fd);
            workers.emplace_back([this, number, fd] { serve(number, fd); });
        }
    }
}

// Sends a length word and the challenge, reads the answer's length, the client's protocol id and
// the answer, and on a match sends a checksum and three words. True means that frames may follow;
// false makes serve close the connection.
bool TestSessionDaemon::Private::handshake(int fd)
{
    HandshakeFault currentFault;
    QByteArray password;
    quint32 lengthWord;
    qint32 record[3];
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::global()->generate(nonce.begin(), nonce.end());
    const QByteArray challenge = KSHA256::hash(SESSION_CLUSTERING_PROTOCOL_NAME) + ',' + nonce.toHex();
    {
        // Takes all settings at once, so a setter called meanwhile cannot mix old and new values.
        // The lock is gone before any socket traffic, and a slow client holds up nobody else.
        std::lock_guard<std::mutex> lock(mutex);
        currentFault = fault;
        password = credential;
        lengthWord = challengeLengthSet ? challengeLength : quint32(challenge.size());
        record[0] = protocolId;
        record[1] = hostIp;
        record[2] = hostPort;
        lastChallenge = challenge;
    }
    if (currentFault == HandshakeFault::CloseBeforeChallenge)
        return false;
    // Holds the connection without a word until the client sends a byte or closes, or until stop
    // shuts the socket down.
    if (currentFault == HandshakeFault::Silent) {
        char ignored;
        readExact(fd, &ignored, 1);
        return false;
    }
    // The length word may be one set by the test; the challenge bytes after it stay the same.
    const QByteArray first = bigEndian(lengthWord) + challenge;
    if (!writeAll(fd, first.constData(), size_t(first.size())))
        return false;
    char head[8];
    if (!readExact(fd, head, sizeof head))
        return false;
    const quint32 answerLength = qFromBigEndian<quint32>(head);
    const qint32 clientId = qFromBigEndian<qint32>(head + 4);
    QByteArray answer;
    // A longer answer is neither allocated nor read, and counts as refused below.
    if (answerLength <= 4096) {
        answer.resize(int(answerLength));
        if (!readExact(fd, answer.data(), answerLength))
            return false;
    }
    // The proof is a comma and the hash of challenge and password joined. The random part of the
    // challenge makes an answer from an earlier connection useless.
    const bool proved = answerLength <= 4096 && answer == ',' + KSHA256::hash(challenge + password);
    {
        // The client id is noted for refused answers too, so the list has accepted + refused
        // entries. A connection that breaks off before its answer is complete counts in none of
        // them.
        std::lock_guard<std::mutex> lock(mutex);
        (proved ? accepted : refused) += 1;
        clientIds.append(clientId);
    }
    changed.notify_all();
    if (!proved || currentFault == HandshakeFault::CloseBeforeRecord)
        return false;
    QByteArray fields;
    for (qint32 word : record)
        fields += bigEndian(quint32(word));
    // Adler-32 over the 12 bytes of the three words, in wire order; the inner call supplies zlib's
    // start value.
    quint32 digest = quint32(adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(fields.constData()),
                                     uInt(fields.size())));
    // Flipping one bit guarantees a mismatch while the record keeps its form and length.
    if (currentFault == HandshakeFault::WrongDigest)
        digest ^= 1;
    const QByteArray reply = bigEndian(digest) + fields;
    return writeAll(fd, reply.constData(), size_t(reply.size()));
}

void TestSessionDaemon::Private::releaseLocks(int number)
{
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->holder == number)
            it->holder = 0;
}

// Chooses the reply to one frame and applies its effect on the sessions. Scripted replies come
// first, then pending master failures, then the built-in behaviour; a frame answered by one of the
// first two leaves the sessions untouched. False means that nothing is sent.
bool TestSessionDaemon::Private::decide(int number, const Frame& frame, Reply& reply)
{
    auto scripted = scripts.find(frame.id);
    if (scripted != scripts.end() && !scripted->isEmpty()) {
        // The last reply stays in the list and repeats: a script of A, B answers A, B, B and so
        // on.
        reply = scripted->size() > 1 ? scripted->takeFirst() : scripted->first();
        // A scripted reply without a key echoes the request's; raw bytes have no key to fill in.
        if (!reply.useRaw && reply.key.isEmpty())
            reply.key = frame.key;
        return true;
    }
    // A request flagged as a retry passes through and does not use up the count. With a count of
    // 2, two unflagged requests fail and the third is served.
    if (masterFailures.value(frame.id) > 0 && !(frame.properties & MP_MASTER_FAILED_RETRY)) {
        masterFailures[frame.id] -= 1;
        reply = Reply::fail(EC_NOT_MASTER, MP_MASTER_FAILED_RETRY);
        return true;
    }
    reply = Reply::ok();
    reply.key = frame.key;
    switch (frame.id) {
    case ID_TAKE_SESSION:
    case ID_TAKE_SESSION_STRICT: {
        // A plain take creates a missing session with empty data; the strict one reports it as not
        // found.
        auto it = sessions.find(frame.key);
        if (it == sessions.end()) {
            if (frame.id == ID_TAKE_SESSION_STRICT) {
                reply = Reply::fail(EC_NOT_FOUND);
                reply.key = frame.key;
                return true;
            }
            it = sessions.insert(frame.key, StoredSession());
        }
        // The foreign hold has used up its refusals, so this take finds the session free.
        if (it->holder == -1 && it->foreignTakes == 0)
            it->holder = 0;
        // A connection that already holds the session may take it again.
        if (it->holder != 0 && it->holder != number) {
            if (it->holder == -1 && it->foreignTakes > 0)
                it->foreignTakes -= 1;
            reply = Reply::fail(EC_LOCKED);
            reply.key = frame.key;
            return true;
        }
        it->holder = number;
        reply.payload = it->data;
        if (!nextTakeKey.isEmpty()) {
            // Copied before the erase, which invalidates the iterator. The lock moves along with
            // the data, and clearing nextTakeKey limits the change of id to one take.
            const StoredSession moved = *it;
            sessions.erase(it);
            sessions.insert(nextTakeKey, moved);
            reply.key = nextTakeKey;
            reply.properties |= MP_UPDATE_ID;
            nextTakeKey.clear();
        }
        return true;
    }
    case ID_UNTAKE_SESSION:
    case ID_DEL_SESSION: {
        // Deleting ignores who holds the session. Untaking frees only the connection's own lock,
        // yet answers with success when another holds it.
        auto it = sessions.find(frame.key);
        if (it == sessions.end()) {
            reply = Reply::fail(EC_NOT_FOUND);
            reply.key = frame.key;
        } else if (frame.id == ID_DEL_SESSION) {
            sessions.erase(it);
        } else if (it->holder == number) {
            it->holder = 0;
        }
        return true;
    }
    case ID_PUT_SESSION: {
        // Creates the session if it is missing, and frees the lock whoever held it.
        StoredSession& stored = sessions[frame.key];
        stored.data = frame.payload;
        stored.holder = 0;
        return true;
    }
    case ID_CLIENT_GOING_DOWN:
        // No reply goes out, and serve keeps reading until the client closes its end.
        releaseLocks(number);
        return false;
    default:
        if (adminTexts.contains(frame.id)) {
            reply.payload = adminTexts.value(frame.id);
            return true;
        }
        reply = Reply::fail(EC_UNKNOWN_ERROR);
        return true;
    }
}

// A worker thread's whole life: handshake, then one frame and its reply at a time. Every exit from
// the loop reaches the cleanup at the end.
void TestSessionDaemon::Private::serve(int number, int fd)
{
    bool open = handshake(fd);
    while (open) {
        char header[MESSAGE_HEADER_SIZE];
        if (!readExact(fd, header, sizeof header))
            break;
        qint32 words[7];
        for (int i = 0; i < 7; ++i)
            words[i] = qFromBigEndian<qint32>(header + 4 * i);
        Frame frame;
        frame.connection = number;
        frame.id = words[0];
        frame.data = words[1];
        frame.keyLength = words[2];
        frame.dataLength = words[3];
        frame.extraData = words[4];
        frame.properties = words[5];
        frame.reserved = words[6];
        if (frame.keyLength > kMaxKey || frame.dataLength < 0 || frame.dataLength > kMaxData)
            break;
        if (frame.keyLength > 0) {
            frame.key.resize(frame.keyLength);
            if (!readExact(fd, frame.key.data(), size_t(frame.keyLength)))
                break;
            // Cuts the key at its first NUL, so "abc" sent with its terminator matches a session
            // stored as "abc". keyLength keeps the count from the wire, here 4.
            frame.key.truncate(int(qstrnlen(frame.key.constData(), uint(frame.key.size()))));
        }
        QByteArray data(frame.dataLength, Qt::Uninitialized);
        if (frame.dataLength > 0 && !readExact(fd, data.data(), size_t(frame.dataLength)))
            break;
        Reply reply;
        bool answer;
        {
            // Recording and deciding share one lock, so the order of `frames` is the order in
            // which requests took effect across connections.
            std::lock_guard<std::mutex> lock(mutex);
            frame.payload = compression && !data.isEmpty() ? qUncompress(data) : data;
            frames.append(frame);
            answer = decide(number, frame, reply);
        }
        changed.notify_all();
        if (!answer || reply.silent)
            continue;
        // Outside the lock, because pause takes it and because other connections should go on
        // meanwhile.
        if (reply.delayMs > 0)
            pause(reply.delayMs);
        if (reply.close)
            break;
        QByteArray bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // encode reads the compression setting, so it needs the lock; the writing below does
            // without.
            bytes = reply.useRaw ? reply.raw : encode(reply);
        }
        // Sends single bytes with a pause after each, so the client has to assemble its reply from
        // partial reads.
        if (reply.bytePauseMs > 0) {
            for (int i = 0; open && i < bytes.size(); ++i) {
                open = writeAll(fd, bytes.constData() + i, 1);
                pause(reply.bytePauseMs);
            }
        } else {
            open = writeAll(fd, bytes.constData(), size_t(bytes.size()));
        }
        if (reply.closeAfter)
            break;
    }
    // Locks are released and the descriptor closed before the count rises, all in one step. A test
    // that sees the connection counted as closed also sees its sessions free.
    std::lock_guard<std::mutex> lock(mutex);
    releaseLocks(number);
    if (openConnections.remove(number) > 0)
        ::close(fd);
    closed += 1;
    changed.notify_all();
}

TestSessionDaemon::TestSessionDaemon() : d(new Private)
{
}

TestSessionDaemon::~TestSessionDaemon()
{
    // The acceptor polls the listeners, so it must have ended before they are closed.
    stop();
    if (d->unixListener >= 0) {
        ::close(d->unixListener);
        ::unlink(d->path.toLocal8Bit().constData());
    }
    if (d->tcpListener >= 0)
        ::close(d->tcpListener);
}

bool TestSessionDaemon::listenUnix(const QString& path)
{
    const QByteArray local = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL; a longer one is refused, not cut.
    if (size_t(local.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, local.constData(), size_t(local.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::unlink(local.constData());
    // bind fails on a path that already exists, which is why a leftover socket file is unlinked
    // first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    d->unixListener = fd;
    d->path = path;
    return true;
}

bool TestSessionDaemon::listenTcp()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel tests do not collide; getsockname then
    // tells which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    d->tcpListener = fd;
    d->tcpPort = ntohs(address.sin_port);
    return true;
}

// Fails without a listener or when already running. The eventfd must exist before the acceptor
// starts, since its first poll uses it. After stop the daemon can be started again, with
// listeners, sessions and counters kept.
bool TestSessionDaemon::start()
{
    if (d->running || (d->unixListener < 0 && d->tcpListener < 0))
        return false;
    d->wake = ::eventfd(0, EFD_CLOEXEC);
    if (d->wake < 0)
        return false;
    d->stopping = false;
    d->running = true;
    d->acceptor = std::thread([this] { d->acceptLoop(); });
    return true;
}

void TestSessionDaemon::stop()
{
    if (!d->running)
        return;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
        // Shutting down wakes workers blocked in recv or send. Closing stays with the worker,
        // which still uses the descriptor.
        for (int fd : d->openConnections)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Ends reply delays that workers are waiting out.
    d->changed.notify_all();
    const quint64 one = 1;
    if (::write(d->wake, &one, sizeof one) < 0) {
        // The acceptor also stops at its next connection.
    }
    // Joined before the list of workers is taken, as only the acceptor adds to it.
    d->acceptor.join();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        workers.swap(d->workers);
    }
    // Joined without the mutex, because each worker needs it for its cleanup.
    for (std::thread& worker : workers)
        worker.join();
    ::close(d->wake);
    d->wake = -1;
    d->running = false;
}

QString TestSessionDaemon::socketPath() const
{
    return d->path;
}

quint16 TestSessionDaemon::port() const
{
    return d->tcpPort;
}

// Like the other handshake settings, this affects handshakes that begin later; one under way has
// its own copy.
void TestSessionDaemon::setCredential(const QByteArray& password)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->credential = password;
}

void TestSessionDaemon::setProtocolId(qint32 id)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->protocolId = id;
}

void TestSessionDaemon::setHost(qint32 ip, qint32 port)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->hostIp = ip;
    d->hostPort = port;
}

void TestSessionDaemon::setHandshakeFault(HandshakeFault fault)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->fault = fault;
}

void TestSessionDaemon::setChallengeLengthWord(quint32 length)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->challengeLengthSet = true;
    d->challengeLength = length;
}

int TestSessionDaemon::handshakesAccepted() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->accepted;
}

int TestSessionDaemon::handshakesRefused() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->refused;
}

QList<qint32> TestSessionDaemon::clientProtocolIds() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->clientIds;
}

QByteArray TestSessionDaemon::lastChallenge() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastChallenge;
}

void TestSessionDaemon::setCompression(bool on)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->compression = on;
}

void TestSessionDaemon::storeSession(const QByteArray& key, const QByteArray& data)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Replaces the data only; an existing lock stays.
    d->sessions[key].data = data;
}

bool TestSessionDaemon::hasSession(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sessions.contains(key);
}

QByteArray TestSessionDaemon::sessionData(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // A missing session also reads as empty; hasSession tells the two apart.
    return d->sessions.value(key).data;
}

bool TestSessionDaemon::isLocked(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sessions.value(key).holder != 0;
}

void TestSessionDaemon::lockByOtherClient(const QByteArray& key, int takes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Creates the session with empty data if it is missing, and replaces any present holder.
    Private::StoredSession& stored = d->sessions[key];
    stored.holder = -1;
    stored.foreignTakes = takes;
}

void TestSessionDaemon::failMasterOnce(qint32 id, int count)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Sets the remaining count and does not add to an earlier one.
    d->masterFailures[id] = count;
}

void TestSessionDaemon::updateIdOnNextTake(const QByteArray& newKey)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->nextTakeKey = newKey;
}

void TestSessionDaemon::setAdminText(qint32 id, const QByteArray& text)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->adminTexts[id] = text;
}

void TestSessionDaemon::script(qint32 id, const QList<Reply>& replies)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // An empty list brings the built-in behaviour back.
    if (replies.isEmpty())
        d->scripts.remove(id);
    else
        d->scripts[id] = replies;
}

QList<TestSessionDaemon::Frame> TestSessionDaemon::frames() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->frames;
}

QList<qint32> TestSessionDaemon::frameIds() const
{
    QList<qint32> ids;
    // frames() locks and returns a copy; holding the mutex here as well would deadlock.
    for (const Frame& frame : frames())
        ids.append(frame.id);
    return ids;
}

// Waits for a total since the last clearFrames, not for new frames, and returns false on a
// timeout. A frame is recorded before its reply is sent, so true does not mean that the client has
// been answered.
bool TestSessionDaemon::waitForFrames(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this, count] { return d->frames.size() >= count; });
}

void TestSessionDaemon::clearFrames()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->frames.clear();
}

int TestSessionDaemon::connectionsAccepted() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Includes connections whose handshake failed.
    return d->connections;
}

int TestSessionDaemon::connectionsClosed() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->closed;
}

bool TestSessionDaemon::waitForConnectionsClosed(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this, count] { return d->closed >= count; });
}

// Gives the bytes serve would send for this reply under the present compression setting, so a test
// can cut or alter them and send them through Reply::rawBytes.
QByteArray TestSessionDaemon::encodeFrame(const Reply& reply) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->encode(reply);
}
