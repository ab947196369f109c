#ifndef NCAFILEDELETER_H
#define NCAFILEDELETER_H

#include "KDebug.h"

#include <QtCore/QString>

/// Removes one file when it is destroyed: a virtual-host record made from a
/// temporary configuration file owns one, so the file goes with the record.
class NCAFileDeleter
{
public:
    NCAFileDeleter(const QString& path, KDebug::StreamId log);
    virtual ~NCAFileDeleter();

    const QString& path() const { return _path; }

private:
    NCAFileDeleter(const NCAFileDeleter&) = delete;
    NCAFileDeleter& operator=(const NCAFileDeleter&) = delete;

    QString _path;
    KDebug::StreamId _log;
};

#endif // NCAFILEDELETER_H
