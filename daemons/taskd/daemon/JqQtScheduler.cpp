/*
 * Runs scheduling rounds and job retries on a thread of their own. The post* calls queue a lambda
 * to the object, and its thread runs them one after another, so the slots use _waitingJobs and
 * _lastRun without a lock. A suspended job is filed under its due second and a timer is set; when
 * it fires, due jobs are taken out, aborted ones dropped, and the rest restarted in the store and
 * handed to JqScheduler. instance() is null until start() has run.
 */
#include "JqQtScheduler.h"

#include "JqDb.h"
#include "JqLog.h"
#include "JqScheduler.h"
#include "KException.h"

#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <ctime>

namespace
{
JqQtScheduler* _qtScheduler = nullptr;
QThread* _qtSchedulerThread = nullptr;

QString localIso(long seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate);
}

QString idList(const QList<qint64>& ids)
{
    QStringList texts;
    for (qint64 id : ids)
        texts << QString::number(id);
    return QStringLiteral("(") + texts.join(QStringLiteral(", ")) + QStringLiteral(")");
}
} // namespace

JqQtScheduler::JqQtScheduler() = default;

JqQtScheduler::~JqQtScheduler() = default;

void JqQtScheduler::start()
{
    if (_qtScheduler)
        return;
    _qtScheduler = new JqQtScheduler;
    _qtSchedulerThread = new QThread;
    // The object has no parent, which moveToThread requires. Calls posted before the thread's
    // event loop is up wait in its queue.
    _qtScheduler->moveToThread(_qtSchedulerThread);
    _qtSchedulerThread->start(QThread::InheritPriority);
}

void JqQtScheduler::stop()
{
    if (!_qtSchedulerThread)
        return;
    // quit() ends the event loop but does not interrupt a running slot; wait() gives that slot at
    // most 5000 ms.
    _qtSchedulerThread->quit();
    _qtSchedulerThread->wait(5000);
}

JqQtScheduler* JqQtScheduler::instance()
{
    return _qtScheduler;
}

QThread* JqQtScheduler::thread()
{
    return _qtSchedulerThread;
}

void JqQtScheduler::postJobRequestFinished(QDateTime* finished)
{
    QMetaObject::invokeMethod(this, [this, finished] { onJobRequestFinished(finished); }, Qt::QueuedConnection);
}

void JqQtScheduler::postJobSuspendedForReschedule(int delay, qlonglong id)
{
    QMetaObject::invokeMethod(this, [this, delay, id] { onJobSuspendedForReschedule(delay, id); }, Qt::QueuedConnection);
}

void JqQtScheduler::postJobAborted(qlonglong id)
{
    QMetaObject::invokeMethod(this, [this, id] { onJobAborted(id); }, Qt::QueuedConnection);
}

// Takes ownership of finished. With a round begun at 10:00:10, a job that ended at 10:00:11 starts
// another round at, say, 10:00:15; one that ended at 10:00:12 and is handled after that is older
// than _lastRun and is dropped.
void JqQtScheduler::onJobRequestFinished(QDateTime* finished)
{
    // A round started after this job ended has already used its slot.
    if (_lastRun.isValid() && *finished < _lastRun) {
        KLOG(JQ, KDebug::KDBG3) << "Discarding onJobRequestFinished signal";
    } else {
        // Set before the round, so that a job ending while the round runs counts as later and gets
        // another one.
        _lastRun = QDateTime::currentDateTime();
        KLOG(JQ, KDebug::KDBG2) << "JqQtScheduler::onJobRequestFinished";
        JqScheduler::startNextJobQt(-1);
    }
    delete finished;
}

void JqQtScheduler::onJobSuspendedForReschedule(int delay, qlonglong id)
{
    const long due = long(std::time(nullptr)) + delay;
    addReschedule(due, id);
    KLOG(JQ, KDebug::KDBG2) << "Job" << id << "scheduled for" << localIso(due);
    QTimer::singleShot(delay * 1000, this, [this] { onRescheduleTimer(); });
}

void JqQtScheduler::onJobAborted(qlonglong id)
{
    // The slot stays in the map even when its list becomes empty; onRescheduleTimer erases it when
    // its time has come.
    for (auto slot = _waitingJobs.begin(); slot != _waitingJobs.end(); ++slot)
        if (slot.value().removeOne(id))
            return;
}

void JqQtScheduler::addReschedule(long due, long long id)
{
    _waitingJobs[due].append(id);
}

void JqQtScheduler::onRescheduleTimer()
{
    KLOG(JQ, KDebug::KDBG2) << "JqQtScheduler::onRescheduleTimer";
    const long now = long(std::time(nullptr));
    KLOG(JQ, KDebug::KDBG2) << "JqQtScheduler::onRescheduleTimer:" << _waitingJobs.size() << "time slots";
    QSet<qint64> due;
    while (!_waitingJobs.isEmpty()) {
        // QMap sorts by key, so the first slot is the earliest and the loop can stop at the first
        // one still ahead.
        auto slot = _waitingJobs.begin();
        if (slot.key() > now) {
            KLOG(JQ, KDebug::KDBG3) << "JqQtScheduler::onRescheduleTimer: not yet for" << localIso(slot.key());
            break;
        }
        KLOG(JQ, KDebug::KDBG3) << "JqQtScheduler::onRescheduleTimer:" << localIso(slot.key()) << "with jobs:"
                                << idList(slot.value());
        for (qint64 id : slot.value())
            due.insert(id);
        _waitingJobs.erase(slot);
    }
    if (due.isEmpty()) {
        if (!_waitingJobs.isEmpty()) {
            KLOG(JQ, KDebug::KDBG3) << "JqQtScheduler::onRescheduleTimer: try again in one second";
            // Qt's coarse timers may fire up to 5 percent early, a 60 s one after 57 s. Looking
            // again in a second keeps the job it was meant for from being left without a timer.
            QTimer::singleShot(1000, this, [this] { onRescheduleTimer(); });
        } else {
            KLOG(JQ, KDebug::KDBG2) << "No rescheduled jobs yet..";
        }
        return;
    }
    KLOG(JQ, KDebug::KDBG3) << "JqQtScheduler::onRescheduleTimer:" << "total list:" << idList(due.values());
    try {
        const QSet<qint64> aborted = JqDb::getAbortedJobsFromList(due);
        if (!aborted.isEmpty())
            KLOG(JQ, KDebug::KDBG3) << "Will not retry aborted jobs" << idList(aborted.values());
        due -= aborted;
    } catch (const KException& e) {
        // The database cannot tell which were aborted: try them all again
        // in a second rather than lose them.
        KLOG(JQ, KDebug::KERROR) << "JqQtScheduler::onRescheduleTimer:" << e.what();
        const long retry = now + 1;
        for (qint64 id : qAsConst(due))
            addReschedule(retry, id);
        QTimer::singleShot(1000, this, [this] { onRescheduleTimer(); });
        return;
    }
    for (qint64 id : qAsConst(due)) {
        // One try per job, so a failure on one does not keep the following ones from being
        // restarted.
        try {
            JqDb::restartJob(long(id), true);
            KLOG(JQ, KDebug::KDBG1) << "Job" << id << "resumed";
            JqScheduler::startNextJobQt(long(id));
        } catch (const KException&) {
        }
    }
}
