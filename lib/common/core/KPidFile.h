#ifndef KPIDFILE_H
#define KPIDFILE_H

#include "PidFileData.h"

#include <QtCore/QSharedDataPointer>

/// Handle on a pid file written by `KGlobals::createPidFile`. Copies share one
/// record; the file is removed when the last copy is released in the process
/// that wrote it.
class KPidFile
{
public:
    explicit KPidFile(PidFileData* data) : d(data) {}

    /// Full path of the pid file; empty when it could not be created.
    QString getFilename() const { return d.constData()->filename(); }

private:
    // Only ever read through constData(): a detached copy of the record would
    // remove the file a second time.
    QSharedDataPointer<PidFileData> d;
};

#endif // KPIDFILE_H
