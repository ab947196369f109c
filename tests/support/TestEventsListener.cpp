/*
 * Accepts event clients on a Unix socket and a loopback TCP port and gathers their frames on one
 * thread, run(). Stop, drop and reading requests set a flag under _mutex, then write to the wake
 * pipe so that poll() returns and the next pass acts on the flag. readFrom() splits each client's
 * bytes into frames, counts them and signals _arrived for waitForFrames(). The two static stamp
 * methods touch none of this state and work on a named mapped segment instead.
 */
#include "TestEventsListener.h"

#include "KMEventsReport.h"
#include "KMMapAllocator.h"
#include "TestWait.h"

#include <QtCore/QFile>
#include <QtCore/QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
const char* const s_stampName = "CollectorUptimeSHM";
}

TestEventsListener::TestEventsListener(const QString& unixPath) : _unixPath(unixPath)
{
    // A socket file left from an earlier run would make bind() fail with EADDRINUSE, so the path
    // is cleared first.
    const QByteArray path = QFile::encodeName(unixPath);
    ::unlink(path.constData());
    sockaddr_un unixAddress;
    std::memset(&unixAddress, 0, sizeof(unixAddress));
    unixAddress.sun_family = AF_UNIX;
    if (path.size() < static_cast<int>(sizeof(unixAddress.sun_path))) {
        std::memcpy(unixAddress.sun_path, path.constData(), static_cast<size_t>(path.size()));
        _unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_unixFd != -1 && (::bind(_unixFd, reinterpret_cast<sockaddr*>(&unixAddress), sizeof(unixAddress)) != 0 ||
                              ::listen(_unixFd, 16) != 0)) {
            ::close(_unixFd);
            _unixFd = -1;
        }
    }

    sockaddr_in tcpAddress;
    std::memset(&tcpAddress, 0, sizeof(tcpAddress));
    tcpAddress.sin_family = AF_INET;
    tcpAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below overwrites the address with the
    // real one, which tcpUri() then hands out.
    tcpAddress.sin_port = 0;
    _tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof(tcpAddress);
    if (_tcpFd != -1 && (::bind(_tcpFd, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof(tcpAddress)) != 0 ||
                         ::listen(_tcpFd, 16) != 0 ||
                         ::getsockname(_tcpFd, reinterpret_cast<sockaddr*>(&tcpAddress), &length) != 0)) {
        ::close(_tcpFd);
        _tcpFd = -1;
    }
    if (_tcpFd != -1)
        _tcpPort = ntohs(tcpAddress.sin_port);

    if (::pipe2(_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        _wakePipe[0] = _wakePipe[1] = -1;
    _thread = std::thread([this] { run(); });
}

TestEventsListener::~TestEventsListener()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set before the wake byte is written, so the thread finds the flag when poll() returns.
        _stop = true;
    }
    wake();
    _thread.join();
    for (int fd : _clients)
        ::close(fd);
    for (int fd : {_unixFd, _tcpFd, _wakePipe[0], _wakePipe[1]})
        if (fd != -1)
            ::close(fd);
    ::unlink(QFile::encodeName(_unixPath).constData());
}

QString TestEventsListener::tcpUri() const
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(_tcpPort);
}

void TestEventsListener::wake()
{
    // The pipe is non-blocking, so a full one fails the write instead of stalling the caller, and
    // its unread bytes wake the thread anyway.
    if (_wakePipe[1] != -1) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(_wakePipe[1], &byte, 1);
    }
}

bool TestEventsListener::waitForFrames(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // _frameCount grows even while frames are not kept, so this wait works in both modes.
    return _arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _frameCount >= count; });
}

QList<QByteArray> TestEventsListener::frames() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
}

int TestEventsListener::frameCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _frameCount;
}

int TestEventsListener::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _accepted;
}

bool TestEventsListener::decodeFrame(int index, KMEventsReport& report) const
{
    // `index` counts kept frames only, so it falls behind the order of arrival once frames have
    // come in with keeping off.
    const QList<QByteArray> all = frames();
    return index >= 0 && index < all.size() && report.unserialize(all.at(index));
}

void TestEventsListener::dropConnections()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // run() clears the flag after closing the clients, which is what the wait below looks for.
        _dropRequested = true;
    }
    wake();
    // Returns once the listener thread has closed them.
    TestWait::waitUntil(
        [this] {
            std::lock_guard<std::mutex> lock(_mutex);
            return !_dropRequested;
        },
        1000, 2);
}

void TestEventsListener::setKeepingFrames(bool keeping)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _keepingFrames = keeping;
}

void TestEventsListener::setReading(bool reading)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The wake that follows makes run() rebuild its poll set; a poll already under way still
        // watches the old choice of clients.
        _reading = reading;
    }
    wake();
}

bool TestEventsListener::readFrom(int fd, QByteArray& pending)
{
    char buffer[65536];
    const ssize_t received = ::read(fd, buffer, sizeof(buffer));
    if (received <= 0)
        return false;
    pending.append(buffer, static_cast<int>(received));
    for (;;) {
        if (pending.size() < 4)
            return true;
        quint32 raw;
        std::memcpy(&raw, pending.constData(), 4);
        // Read as signed, so a length field of 0x80000000 or more turns negative and is refused
        // below together with zero.
        const qint32 length = static_cast<qint32>(qFromBigEndian(raw));
        if (length <= 0)
            return false; // not a frame any producer may send: drop the client
        if (pending.size() < 4 + length)
            return true;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_keepingFrames)
                _frames.append(pending.mid(4, length));
            ++_frameCount;
        }
        _arrived.notify_all();
        pending.remove(0, 4 + length);
    }
}

void TestEventsListener::run()
{
    std::map<int, QByteArray> pending;
    for (;;) {
        bool reading;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop)
                return;
            if (_dropRequested) {
                for (int fd : _clients) {
                    ::shutdown(fd, SHUT_RDWR);
                    ::close(fd);
                }
                _clients.clear();
                // Descriptor numbers are reused, so a leftover half frame would end up in front of
                // a later client's first bytes.
                pending.clear();
                _dropRequested = false;
            }
            reading = _reading;
        }
        std::vector<pollfd> watched;
        for (int fd : {_wakePipe[0], _unixFd, _tcpFd})
            if (fd != -1)
                watched.push_back({fd, POLLIN, 0});
        // Entries below this index are the wake pipe and the listening sockets, the rest are
        // clients; descriptors of -1 were left out, so the number varies.
        const size_t listeners = watched.size();
        std::vector<int> clients;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            clients = _clients;
        }
        if (reading)
            for (int fd : clients)
                watched.push_back({fd, POLLIN, 0});
        // The time-out makes the loop look at the flags again even if no wake byte comes, as when
        // pipe2() failed.
        if (::poll(watched.data(), watched.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            const int fd = watched[i].fd;
            if (fd == _wakePipe[0]) {
                char drain[64];
                // Emptied, or poll() would return at once from then on; the non-blocking read ends
                // the loop with an error when nothing is left.
                while (::read(fd, drain, sizeof(drain)) > 0) {
                }
            } else if (i < listeners) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client != -1) {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _clients.push_back(client);
                    ++_accepted;
                }
            } else if (!readFrom(fd, pending[fd])) {
                std::lock_guard<std::mutex> lock(_mutex);
                ::close(fd);
                pending.erase(fd);
                _clients.erase(std::remove(_clients.begin(), _clients.end(), fd), _clients.end());
            }
        }
    }
}

bool TestEventsListener::writeCollectorStamp(qint64 seconds)
{
    KMMapAllocator segment;
    // When creating fails, an existing segment is attached and overwritten, so repeated calls can
    // change the stamp in place.
    if (!segment.create(s_stampName, sizeof(qint64)) && !segment.attach(s_stampName))
        return false;
    void* stamp = segment.offsetToPtr(0, sizeof(qint64));
    if (!stamp)
        return false;
    std::memcpy(stamp, &seconds, sizeof(seconds));
    return true;
}

void TestEventsListener::removeCollectorStamp()
{
    ::unlink(KMMapAllocator::pathForName(s_stampName).constData());
}
