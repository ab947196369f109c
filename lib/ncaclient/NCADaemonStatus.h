#ifndef NCADAEMONSTATUS_H
#define NCADAEMONSTATUS_H

#include <QtCore/QString>

/// A daemon's answer to the status command. `statusCode` holds a node status
/// code (0 STATUS_OK, 6 DAEMON_OFFLINE, 13 STATUS_RELOADING, or the daemon's
/// own); the custom fields are daemon-specific, 0 and empty when unused.
struct NCADaemonStatus
{
    enum
    {
        STATUS_OK = 0,
        DAEMON_OFFLINE = 6,
        STATUS_SHUTTING_DOWN = 7,
        STATUS_RELOADING = 13
    };

    NCADaemonStatus() = default;
    NCADaemonStatus(qint32 code, qint32 customCode, const QString& customString)
        : statusCode(code), customStatusCode(customCode), customStatusString(customString)
    {
    }

    qint32 statusCode = STATUS_OK;
    qint32 customStatusCode = 0;
    QString customStatusString;
};

#endif // NCADAEMONSTATUS_H
