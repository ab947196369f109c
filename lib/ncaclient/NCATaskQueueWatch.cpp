#include "NCATaskQueueWatch.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A commit writes the file (rollback journal) or its log (WAL); a file put
// in its place shows as a change of its links or as its removal.
const uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
const uint32_t kLogMask = IN_MODIFY;

quint64 inodeOf(const QByteArray& path)
{
    struct stat info;
    return ::stat(path.constData(), &info) == 0 ? info.st_ino : 0;
}
} // namespace

NCATaskQueueWatch::NCATaskQueueWatch(const QString& databaseFile) : _file(databaseFile)
{
    if (_file.isEmpty())
        return;
    _encodedFile = QFile::encodeName(_file);
    _encodedLog = _encodedFile + "-wal";
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0)
        return;
    _fileWatch = inotify_add_watch(_fd, _encodedFile.constData(), kFileMask);
    _fileInode = _fileWatch >= 0 ? inodeOf(_encodedFile) : 0;
    _logWatch = inotify_add_watch(_fd, _encodedLog.constData(), kLogMask);
}

NCATaskQueueWatch::~NCATaskQueueWatch()
{
    if (_fd >= 0)
        ::close(_fd);
}

bool NCATaskQueueWatch::drain()
{
    if (_fd < 0)
        return false;
    bool any = false;
    bool replaced = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        any = true;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            if (event->mask & IN_IGNORED) {
                if (event->wd == _fileWatch)
                    _fileWatch = -1;
                else if (event->wd == _logWatch)
                    _logWatch = -1;
            }
            if (event->wd == _fileWatch && (event->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF)))
                replaced = true;
            offset += ssize_t(sizeof(struct inotify_event)) + ssize_t(event->len);
        }
    }
    if (any && (replaced || _fileWatch < 0))
        rewatch();
    return any;
}

void NCATaskQueueWatch::rewatch()
{
    const quint64 inode = inodeOf(_encodedFile);
    if (_fileWatch >= 0 && inode == _fileInode)
        return;
    if (_fileWatch >= 0)
        inotify_rm_watch(_fd, _fileWatch);
    if (_logWatch >= 0)
        inotify_rm_watch(_fd, _logWatch);
    _fileWatch = inode ? inotify_add_watch(_fd, _encodedFile.constData(), kFileMask) : -1;
    _fileInode = _fileWatch >= 0 ? inode : 0;
    _logWatch = inotify_add_watch(_fd, _encodedLog.constData(), kLogMask);
}

NCATaskQueueWatch::Wake NCATaskQueueWatch::wait(int timeoutMs, int otherFd)
{
    // A log made since the last wait (WAL mode, after its last connection had
    // closed) is watched from now on; the call fails at once while there is none.
    if (isWatching() && _logWatch < 0)
        _logWatch = inotify_add_watch(_fd, _encodedLog.constData(), kLogMask);
    struct pollfd fds[2];
    nfds_t count = 0;
    const int watchIndex = isWatching() ? int(count++) : -1;
    if (watchIndex >= 0)
        fds[watchIndex] = {_fd, POLLIN, 0};
    const int otherIndex = otherFd >= 0 ? int(count++) : -1;
    if (otherIndex >= 0)
        fds[otherIndex] = {otherFd, POLLIN, 0};
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int left = timeoutMs < 0 ? -1 : int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
        const int ready = ::poll(count ? fds : nullptr, count, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return TimedOut;
        if (otherIndex >= 0 && (fds[otherIndex].revents & (POLLIN | POLLHUP | POLLERR)))
            return Other;
        if (watchIndex >= 0 && fds[watchIndex].revents) {
            drain();
            return Changed;
        }
    }
}
