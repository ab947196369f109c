/*
 * Holds the name of a process's pid file and deletes that file on request or on destruction, once
 * a read has shown that it still carries this process's id.
 */
#include "PidFileData.h"

#include "KFileUtils.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

PidFileData::PidFileData(const QString& filename, KDebug::StreamId log) : _filename(filename), _log(log) {}

// The reference count is not copied: QSharedData's copy constructor starts the new record at zero.
PidFileData::PidFileData(const PidFileData& other) : QSharedData(other), _filename(other._filename), _log(other._log)
{
}

PidFileData::~PidFileData()
{
    remove();
}

bool PidFileData::readPidFile(const QString& path, QByteArray& content, int& error)
{
    // In the shared temporary directory: never through a link, never a FIFO.
    if (!KFileUtils::readRegularFile(path, false, 4096, content)) {
        error = errno;
        return false;
    }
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
    // Trimming lets "4711\n" match process 4711; an empty file or another id stays.
    if (content.trimmed() != QByteArray::number(qint64(::getpid())))
        return;
    if (::unlink(QFile::encodeName(_filename).constData()) != 0) {
        // Copied at once, since the logging calls may change errno.
        const int error = errno;
        KLOG(_log, KDebug::KWARNING) << "Cannot remove pid file" << _filename << "." << strerror(error);
    }
}
