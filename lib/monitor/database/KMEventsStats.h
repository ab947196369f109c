#ifndef KMEVENTSSTATS_H
#define KMEVENTSSTATS_H

#include <QtCore/QtGlobal>

/// One events row counted for the daemon statistics.
struct KMEventsStats
{
    qint32 appId = 0;
    qint32 eventType = 0;
    qint64 count = 0;
    qint64 eventId = 0;
    qint64 lastTimestamp = 0;
    qint32 severity = 0;
};

#endif // KMEVENTSSTATS_H
