#ifndef JQQUEUESTATS_H
#define JQQUEUESTATS_H

/// The statistics snapshot: history counters, jobs per status group and the
/// average wait and run of the latest jobs, in seconds.
struct JqQueueStats
{
    int totalAdded = 0;
    int totalServed = 0;
    int pending = 0;
    int waitingPredecessor = 0;
    int running = 0;
    int completed = 0;
    int ok = 0;
    int failed = 0;
    int logicallyFailed = 0;
    int timedOut = 0;
    int scheduled = 0;
    int averageWait = 0;
    int averageRun = 0;
};

#endif // JQQUEUESTATS_H
