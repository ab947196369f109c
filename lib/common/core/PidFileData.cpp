#include "PidFileData.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

PidFileData::PidFileData(const QString& filename, KDebug::StreamId log) : _filename(filename), _log(log) {}

PidFileData::PidFileData(const PidFileData& other) : QSharedData(other), _filename(other._filename), _log(other._log)
{
}

PidFileData::~PidFileData()
{
    remove();
}

bool PidFileData::readPidFile(const QString& path, QByteArray& content, int& error)
{
    content.clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    error = 0;
    return true;
}

void PidFileData::remove()
{
    if (_filename.isEmpty())
        return;
    KLOG(_log, KDebug::KDBG2) << "Removing pid file" << _filename;

    QByteArray content;
    int error = 0;
    if (!readPidFile(_filename, content, error)) {
        KLOG(_log, KDebug::KDBG2) << "Cannot open pid file" << _filename << strerror(error);
        return;
    }
    if (content.trimmed() != QByteArray::number(qint64(::getpid())))
        return;
    if (::unlink(QFile::encodeName(_filename).constData()) != 0) {
        const int error = errno;
        KLOG(_log, KDebug::KWARNING) << "Cannot remove pid file" << _filename << "." << strerror(error);
    }
}
