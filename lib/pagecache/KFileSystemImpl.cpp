#include "KFileSystemImpl.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int MaxInterruptions = 100;

template <typename Transfer>
size_t transferAll(size_t length, Transfer transfer)
{
    // Lengths beyond a signed 32-bit count are refused rather than cut.
    if (length == 0 || length > KFileSystemImpl::MaxLength)
        return 0;
    qint32 remaining = qint32(length);
    int interrupted = 0;
    for (;;) {
        while (remaining > 0) {
            errno = 0;
            const ssize_t done = transfer(length - size_t(remaining), size_t(remaining));
            if (done <= 0)
                break;
            remaining -= qint32(done);
            interrupted = 0;
        }
        if (remaining == 0)
            return length;
        if (errno == EINTR && ++interrupted < MaxInterruptions)
            continue;
        return 0;
    }
}
} // namespace

bool KFileSystemImpl::checkAccess(const char* path) const
{
    return ::access(path, R_OK | W_OK) == 0;
}

bool KFileSystemImpl::createDir(const char* path) const
{
    return ::mkdir(path, 0774) == 0;
}

QByteArray KFileSystemImpl::makePath(const QByteArray& base, const QByteArray& relative) const
{
    struct stat info;
    if (::stat(base.constData(), &info) != 0)
        return QByteArray();
    const QByteArray joined = base + relative;
    if (::stat(joined.constData(), &info) == 0)
        return joined;
    QByteArray path = base;
    for (const QByteArray& component : relative.split('/')) {
        if (component.isEmpty())
            continue;
        path += '/';
        path += component;
        if (::stat(path.constData(), &info) == 0 || createDir(path.constData()))
            continue;
        // Another process of the same tree may make the directory between the
        // look and the creation: what it made serves this path as well.
        if (errno != EEXIST || ::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            return QByteArray();
    }
    return path;
}

char* KFileSystemImpl::readFromFile(const char* fileName, size_t* size) const
{
    if (!fileName || !size)
        return nullptr;
    *size = 0;
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size <= 0 || size_t(info.st_size) > MaxLength) {
        ::close(fd);
        return nullptr;
    }
    const size_t length = size_t(info.st_size);
    char* buffer = static_cast<char*>(std::malloc(length));
    if (!buffer || fullRead(fd, buffer, length) != length) {
        std::free(buffer);
        ::close(fd);
        return nullptr;
    }
    *size = length;
    ::close(fd);
    return buffer;
}

size_t KFileSystemImpl::fullRead(int fd, char* buffer, size_t length) const
{
    return transferAll(length, [&](size_t offset, size_t count) { return ::read(fd, buffer + offset, count); });
}

size_t KFileSystemImpl::fullWrite(int fd, const char* buffer, size_t length) const
{
    return transferAll(length, [&](size_t offset, size_t count) { return ::write(fd, buffer + offset, count); });
}
