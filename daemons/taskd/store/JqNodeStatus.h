#ifndef JQNODESTATUS_H
#define JQNODESTATUS_H

#include <QtCore/QDateTime>

/// One cluster heartbeat: a daemon's node and its last report.
struct JqNodeStatus
{
    int nodeId = 0;
    QDateTime lastUpdate;
};

#endif // JQNODESTATUS_H
