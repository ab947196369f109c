#ifndef FUZZSOCKETPEER_H
#define FUZZSOCKETPEER_H

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/// The Unix socket address of `socketPath`; false when the path does not fit
/// (a socket's path holds at most 107 bytes), with the reason on standard
/// error unless `quiet`.
inline bool fuzzUnixAddress(const QByteArray& socketPath, sockaddr_un* address, bool quiet = false)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (size_t(socketPath.size()) >= sizeof address->sun_path) {
        if (!quiet)
            std::fprintf(stderr,
                         "fuzz target: the socket path %s is %d bytes, more than the %zu a Unix socket takes: "
                         "set TMPDIR to a shorter directory\n",
                         socketPath.constData(), socketPath.size(), sizeof address->sun_path - 1);
        return false;
    }
    std::memcpy(address->sun_path, socketPath.constData(), size_t(socketPath.size()) + 1);
    return true;
}

/// True when a server listens on the Unix socket at `socketPath`.
inline bool acceptsConnections(const QByteArray& socketPath)
{
    sockaddr_un address;
    if (!fuzzUnixAddress(socketPath, &address, true))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

/// Sends the bytes to the server on the Unix socket at `socketPath` as one
/// connection, closes the writing side and reads what the server answers
/// until it closes the connection. Reading while writing: answers to many
/// small frames must not fill the socket and stop the writer. A server that
/// neither reads nor closes for 30 s aborts the run.
inline void sendAsOneConnection(const QByteArray& socketPath, const uint8_t* data, size_t size)
{
    sockaddr_un address;
    if (!fuzzUnixAddress(socketPath, &address))
        std::abort();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    size_t sent = 0;
    bool writing = true;
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR)
            continue; // libFuzzer's timer
        if (ready <= 0)
            std::abort(); // the server neither reads nor closes
        if (writing && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                writing = false; // the server closed early: refused
            } else if (sent == size) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    ::close(fd);
}

/// A Unix socket listening in a temporary directory of its own, for targets
/// that play the server to a client under test. A socket path that does not
/// fit ends the process with 1 and the reason: made through fuzzUnixListener()
/// from LLVMFuzzerInitialize, before the first input, that is a failed start
/// and not a crash of an input.
struct FuzzUnixListener
{
    // A short name: the socket's whole path must fit a socket address.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/s-XXXXXX")};
    QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("sessd.sock")));
    int fd = -1;

    FuzzUnixListener()
    {
        sockaddr_un address;
        if (!dir.isValid()) {
            std::fprintf(stderr, "fuzz target: cannot make a folder in %s\n", qPrintable(QDir::tempPath()));
            std::exit(1);
        }
        if (!fuzzUnixAddress(path, &address))
            std::exit(1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            std::abort();
    }

    /// Accepts the connection a client just made and writes the bytes to it,
    /// then closes it: small inputs fit the socket's buffer, so they are
    /// written whole, and every read past them finds the peer gone.
    void answerWith(const uint8_t* data, size_t size) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            std::abort();
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0 || (size > 0 && ::send(peer, data, size, MSG_NOSIGNAL) != ssize_t(size)))
            std::abort();
        ::close(peer);
    }
};

/// The target's one listener, made at its first use.
inline FuzzUnixListener& fuzzUnixListener()
{
    static FuzzUnixListener listener;
    return listener;
}

#endif // FUZZSOCKETPEER_H
