#ifndef PIDFILEDATA_H
#define PIDFILEDATA_H

#include "KDebug.h"

#include <QtCore/QSharedData>
#include <QtCore/QString>

/// The record shared by the copies of one `KPidFile` handle. Its destructor, run
/// when the last handle goes, removes the pid file if it still holds this
/// process's id.
class PidFileData : public QSharedData
{
public:
    PidFileData(const QString& filename, KDebug::StreamId log);
    PidFileData(const PidFileData& other);
    ~PidFileData();

    /// Removes the file now, unless another process has written its own id since.
    void remove();

    const QString& filename() const { return _filename; }

    /// Reads a pid file (up to 4 KB) that is a plain file, without following
    /// a symbolic link at its place or waiting on a FIFO.
    /// On failure returns false with the system's error number in `error`.
    static bool readPidFile(const QString& path, QByteArray& content, int& error);

private:
    PidFileData& operator=(const PidFileData&) = delete;

    QString _filename;
    KDebug::StreamId _log;
};

#endif // PIDFILEDATA_H
