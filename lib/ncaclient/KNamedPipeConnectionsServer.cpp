#include "KNamedPipeConnectionsServer.h"

#include "KFileUtils.h"
#include "KNamedPipe.h"
#include "KNamedPipeServer.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
const mode_t SocketMode = 0660;

QString errorText(int error)
{
    char text[256];
    return QString::fromLocal8Bit(::strerror_r(error, text, sizeof(text)));
}
} // namespace

KNamedPipeConnectionsServer::KNamedPipeConnectionsServer(const char* channelName, KDebug::StreamId log)
    : _path(KNamedPipe::socketPath(QByteArray(channelName))), _log(log), _fd(-1), _device(0), _inode(0),
      _failureLogged(false)
{
    initNewInstance();
}

KNamedPipeConnectionsServer::~KNamedPipeConnectionsServer()
{
    if (_fd == -1)
        return;
    ::close(_fd);
    struct stat info;
    if (::lstat(_path.constData(), &info) == 0 && info.st_dev == _device && info.st_ino == _inode)
        ::unlink(_path.constData());
}

void KNamedPipeConnectionsServer::fail(const char* what, int error)
{
    if (!_failureLogged)
        KLOG(_log, KDebug::KERROR) << (QByteArray(what) + ':') << errorText(error) << _path;
    _failureLogged = true;
}

int KNamedPipeConnectionsServer::initNewInstance()
{
    if (_fd != -1)
        return _fd;
    if (size_t(_path.size()) >= sizeof(sockaddr_un::sun_path)) {
        fail("ERROR: socket path too long", ENAMETOOLONG);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("ERROR: socket", errno);
        return -1;
    }
    // The file takes the socket's mode at bind (less the umask), so it is never
    // wider than 0660, not even before the chmod below makes it exactly that.
    ::fchmod(fd, SocketMode);
    // Bound over an old socket of ours and whatever another user put at the
    // name (its own socket, a link, a FIFO, a file, a directory), in one step.
    QString problem;
    if (!KFileUtils::bindSocketOver(fd, QFile::decodeName(_path), KFileUtils::OwnSocket, &problem)) {
        if (!_failureLogged)
            KLOG(_log, KDebug::KERROR) << "ERROR: binding stream socket" << _path << ":" << problem;
        _failureLogged = true;
        ::close(fd);
        return -1;
    }
    struct stat info;
    if (::chmod(_path.constData(), SocketMode) != 0 || ::lstat(_path.constData(), &info) != 0) {
        fail("ERROR: setting the mode of stream socket", errno);
        ::close(fd);
        ::unlink(_path.constData());
        return -1;
    }
    if (::listen(fd, 10) != 0) {
        fail("ERROR: listen on stream socket", errno);
        ::close(fd);
        ::unlink(_path.constData());
        return -1;
    }
    _device = info.st_dev;
    _inode = info.st_ino;
    _fd = fd;
    _failureLogged = false;
    return _fd;
}

std::unique_ptr<KNamedPipeServer> KNamedPipeConnectionsServer::waitForNewConnection(int timeoutMs)
{
    if (initNewInstance() == -1)
        return nullptr;
    if (timeoutMs > 0) {
        pollfd entry;
        entry.fd = _fd;
        entry.events = POLLIN;
        entry.revents = 0;
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return nullptr;
    }
    const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK)
            KLOG(_log, KDebug::KERROR) << "ERROR: accept:" << errorText(error) << _path;
        return nullptr;
    }
    if (!peerAllowed(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<KNamedPipeServer>(new KNamedPipeServer(_path, fd));
}

bool KNamedPipeConnectionsServer::peerAllowed(int fd) const
{
    // The socket's mode keeps others out; this holds even when someone has
    // widened the file's mode: the channel reloads, rescans and reads settings.
    ucred peer;
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        KLOG(_log, KDebug::KWARNING) << "Cannot tell who connected to" << _path << ":" << errorText(errno);
        return false;
    }
    if (peer.uid == 0 || peer.uid == ::geteuid() || peer.gid == ::getegid())
        return true;
    KLOG(_log, KDebug::KWARNING) << "Refused connection to" << _path << "from user" << uint(peer.uid) << "group"
                                 << uint(peer.gid);
    return false;
}
