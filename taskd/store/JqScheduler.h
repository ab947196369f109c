#ifndef JQSCHEDULER_H
#define JQSCHEDULER_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <atomic>

class JqConfig;

/// The scheduler's recurring-schedule arithmetic: the next due time of a
/// rule from its five-field cron text or its interval text ("S|M|H|D n").
/// Both move the given local time to the next due time, strictly later by
/// the wall clock (a fall-back of the clocks is corrected by running once
/// more), and throw KException on a bad text.
class JqScheduler
{
public:
    static void scheduleCronJob(const QByteArray& text, QDateTime& time, bool dstFixed);
    static void scheduleIntervalJob(const QByteArray& text, QDateTime& time, bool dstFixed);

    /// Parses the cron field at `pos` against min-max into a bit mask (bit v
    /// for value v; values above 63 are dropped); `unrestricted` is set for
    /// "*" and a missing field. Returns where the next field starts.
    static int parseScheduleField(const char* text, int pos, int min, int max, quint64& mask, bool& unrestricted);

    // What the daemon's event loop and commands call. Defined with the
    // daemon (JqSchedulerLoop.cpp in taskd/daemon), as they drive its loop.
    /// Reads this daemon's queue, its suspended state and the HTTP job limit;
    /// leaves idle mode cleared. Throws KException.
    static void init(JqConfig* config);
    /// Re-reads the HTTP job limit after a reload and wakes the loop.
    static void reloadConfig(JqConfig* config);
    /// Jobs were added: leaves idle mode unless the queue is suspended.
    static void newJobs();
    /// One scheduling pass on the loop thread.
    static void startNextJob();
    /// Seconds until the next scheduled job is due.
    static long runScheduledJobs();
    static bool isSuspended();
    /// Suspends or resumes this daemon's queue (the first name of
    /// queue_name) in the store; throws KException.
    static void suspend();
    static void resume();
    /// Aborts a running or suspended command-line job; throws KException.
    static void abortJob(long long id, const QString& reason);

    /// Idle mode entered by a pass that found nothing to start.
    static std::atomic<bool> _idle;
    /// This daemon's queue is suspended.
    static std::atomic<bool> _suspended;
    /// How many relative-URL HTTP jobs may run at once.
    static std::atomic<int> _max_http_relative_jobs;
};

#endif // JQSCHEDULER_H
