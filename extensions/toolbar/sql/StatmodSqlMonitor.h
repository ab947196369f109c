#ifndef STATMODSQLMONITOR_H
#define STATMODSQLMONITOR_H

#include "KDebug.h"

/// The SQL monitor's drivers as the statistics module holds them: built once
/// at module start-up (building one registers its watches), reset at every
/// request end, released at module shutdown.
class StatmodSqlMonitor
{
public:
    /// Builds the drivers with the module's stream; `maxBoundValueSizeKiB` limits bound strings.
    static void create(KDebug::StreamId log, int maxBoundValueSizeKiB);
    /// Request end: every record and transaction counter of the request goes.
    static void requestShutdown();
    static void release();
};

#endif // STATMODSQLMONITOR_H
