#ifndef JQQTSCHEDULER_H
#define JQQTSCHEDULER_H

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>

class QThread;

/// The rescheduler thread's object: after every finished job of the
/// execution thread it runs one scheduling round (notifications that arrive
/// while a round runs are folded into it), and it keeps the jobs waiting for
/// a retry until they are due, then puts them back and starts them unless
/// they were aborted meanwhile. Reached only through the post* calls, which
/// may be made from any thread.
class JqQtScheduler : public QObject
{
public:
    JqQtScheduler();
    ~JqQtScheduler() override;

    /// Creates the object and its thread and starts it.
    static void start();
    /// Stops the thread (waits a bounded time for the slot that runs).
    static void stop();
    static JqQtScheduler* instance();
    static QThread* thread();

    // Notifications from other threads, queued to this one.
    void postJobRequestFinished(QDateTime* finished);
    void postJobSuspendedForReschedule(int delay, qlonglong id);
    void postJobAborted(qlonglong id);

    // Run on the rescheduler thread.
    void onJobRequestFinished(QDateTime* finished);
    void onRescheduleTimer();
    void onJobSuspendedForReschedule(int delay, qlonglong id);
    void onJobAborted(qlonglong id);
    void addReschedule(long due, long long id);

    /// Waiting jobs by due time (seconds since the epoch); tests.
    QMap<long, QList<qint64>> waitingJobs() const { return _waitingJobs; }

private:
    QMap<long, QList<qint64>> _waitingJobs;
    QDateTime _lastRun;
};

#endif // JQQTSCHEDULER_H
