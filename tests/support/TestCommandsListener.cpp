/*
 * Serves a Unix stream socket from one background thread and collects the length-prefixed messages
 * its clients send. The constructor binds the socket and starts run(), which polls the listening
 * socket, the clients and a wake pipe and hands readable clients to readFrom(). That method cuts
 * frames out of the byte stream, stores them under _mutex and signals _arrived, on which
 * waitForMessages() sleeps. The getters for messages and counts take the same mutex and return
 * copies.
 */
#include "TestCommandsListener.h"

#include "KException.h"
#include "KMCommandSerialization.h"

#include <QtCore/QFile>
#include <QtCore/QtEndian>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TestCommandsListener::TestCommandsListener(const QString& unixPath) : _unixPath(unixPath)
{
    const QByteArray path = QFile::encodeName(unixPath);
    ::unlink(path.constData());
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // Strictly shorter, so the zeroed address keeps a terminating null: on Linux sun_path has 108
    // bytes and a path of 107 still fits. A longer path leaves _fd at -1, which isListening()
    // reports as false.
    if (path.size() < static_cast<int>(sizeof(address.sun_path))) {
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd != -1 &&
            (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(_fd, 16) != 0)) {
            ::close(_fd);
            _fd = -1;
        }
    }
    if (::pipe2(_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        _wakePipe[0] = _wakePipe[1] = -1;
    // Started last, since run() reads the descriptors set above without a lock.
    _thread = std::thread([this] { run(); });
}

TestCommandsListener::~TestCommandsListener()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    if (_wakePipe[1] != -1) {
        const char byte = 1;
        (void)!::write(_wakePipe[1], &byte, 1);
    }
    _thread.join();
    for (int fd : _clients)
        ::close(fd);
    for (int fd : {_fd, _wakePipe[0], _wakePipe[1]})
        if (fd != -1)
            ::close(fd);
    ::unlink(QFile::encodeName(_unixPath).constData());
}

void TestCommandsListener::setAnswering(bool answering)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _answering = answering;
}

bool TestCommandsListener::waitForMessages(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is tested before sleeping, so messages that arrived before the call count too;
    // `count` is a total since construction, not a number of new ones.
    return _arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _messages.size() >= count; });
}

QList<QByteArray> TestCommandsListener::messages() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
}

QList<KMCommand> TestCommandsListener::commands() const
{
    QList<KMCommand> commands;
    for (const QByteArray& message : messages()) {
        KMCommand command;
        try {
            KMCommandSerialization().unserialize(message, &command);
        } catch (const KException&) {
            // Drops whatever a failed decode may have filled in; the blank command is still
            // appended, so indexes here match those in messages().
            command = KMCommand();
        }
        commands << command;
    }
    return commands;
}

int TestCommandsListener::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _accepted;
}

// Takes whole frames off the front of `pending`, answering each; false when
// the peer closed.
bool TestCommandsListener::readFrom(int fd, QByteArray& pending)
{
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0)
        return false;
    pending.append(buffer, static_cast<int>(n));
    // One read may bring several frames or part of one. With 9 bytes pending and a length of 3,
    // the first 7 are taken and 2 stay for the next read.
    while (pending.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(pending.constData()));
        if (pending.size() < static_cast<int>(4 + length))
            break;
        const QByteArray message = pending.mid(4, static_cast<int>(length));
        pending.remove(0, static_cast<int>(4 + length));
        bool answering;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _messages << message;
            answering = _answering;
        }
        // Waiters are woken before the reply is written, so a return from waitForMessages() does
        // not mean the client has its answer.
        _arrived.notify_all();
        if (answering) {
            QByteArray reply(4, '\0');
            qToBigEndian<quint32>(5, reinterpret_cast<uchar*>(reply.data()));
            reply.append("reply");
            (void)!::write(fd, reply.constData(), static_cast<size_t>(reply.size()));
        }
    }
    return true;
}

void TestCommandsListener::run()
{
    std::map<int, QByteArray> pending;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({_wakePipe[0], POLLIN, 0});
        if (_fd != -1)
            fds.push_back({_fd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop)
                return;
            for (int client : _clients)
                fds.push_back({client, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) < 0)
            continue;
        for (const pollfd& p : fds) {
            // The wake byte is left unread: it is sent only for stopping, and the next pass
            // returns on _stop.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)) || p.fd == _wakePipe[0])
                continue;
            if (p.fd == _fd) {
                const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client != -1) {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _clients.push_back(client);
                    ++_accepted;
                }
                continue;
            }
            if (!readFrom(p.fd, pending[p.fd])) {
                pending.erase(p.fd);
                std::lock_guard<std::mutex> lock(_mutex);
                _clients.erase(std::remove(_clients.begin(), _clients.end(), p.fd), _clients.end());
                ::close(p.fd);
            }
        }
    }
}
