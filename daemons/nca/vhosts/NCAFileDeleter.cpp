/*
 * Deletes the given path on destruction, silently skipping an empty path or a file that is already
 * gone; a failed removal is only logged, not reported to the owner.
 */
#include "NCAFileDeleter.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

NCAFileDeleter::NCAFileDeleter(const QString& path, KDebug::StreamId log) : _path(path), _log(log)
{
}

NCAFileDeleter::~NCAFileDeleter()
{
    if (_path.isEmpty() || !QFileInfo::exists(_path))
        return;
    QFile file(_path);
    if (file.remove())
        KDebug::create(_log, KDebug::KDBG1) << "Removed vhost file" << _path;
    else
        KDebug::create(_log, KDebug::KERROR) << "Could not delete vhost file" << _path << "." << file.errorString();
}
