#ifndef JQSCHEDULER_H
#define JQSCHEDULER_H

#include "JqDb.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <atomic>

class JqBackend;
class JqCliStatusMessage;
class JqConfig;
class JqRedirect;
class QUrl;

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
    // daemon (JqScheduler*.cpp in taskd/daemon), as they drive its loop.
    /// Builds the back-end list, reads the HTTP job limit and this daemon's
    /// suspended state; leaves idle mode cleared. Throws KException.
    static void init(JqConfig* config);
    /// Re-reads the back-end list and the job limit after a reload and wakes
    /// the loop. Throws KException for a bad back-end URL.
    static void reloadConfig(JqConfig* config);
    /// Jobs were added: leaves idle mode unless the queue is suspended.
    static void newJobs();
    /// One scheduling round on the loop thread: 1 after a start, else 0.
    static long startNextJob();
    /// A round for the execution thread's job types (-1) or one given job.
    static long startNextJobQt(long id);
    /// Appends the jobs a round may start; `qt` selects the execution
    /// thread's job types. Returns whether the list is not empty.
    static bool getJobsToStart(QList<JqJob>& jobs, bool qt);
    /// Starts the given jobs under the caller's jobs lock.
    static bool doStartNextJobs(const QList<JqJob>& jobs, JqDb::JobsLocker& locker, bool redirect);
    static void handleJobFailedOnStart(const JqJob& job, const QString& reason);
    static void handleJobSkewed(const JqJob& job, unsigned long delay);
    /// Releases due scheduled jobs; seconds until the next release.
    static long runScheduledJobs();
    static unsigned long getNextScheuleJobWait();
    /// Writes a message-centre entry; never throws.
    static void doNotifyNCA(KDbConnectionPtr connection, int type, int severity);
    /// The cluster heartbeat and the recovery of silent nodes' jobs.
    static void checkClusterStatus();
    /// Re-reads the queue table; true when the active queues changed.
    static bool refreshQueues();
    /// The back-end that runs the given relative-URL job, or null.
    static JqBackend* findBackendByJobId(long id);
    /// Forgets the round state kept between rounds (tests start afresh).
    static void resetRoundState();
    static bool isSuspended();
    /// Suspends or resumes this daemon's queue (the first name of
    /// queue_name) in the store; throws KException.
    static void suspend();
    static void resume();
    /// Aborts a running or suspended command-line job; throws KException.
    static void abortJob(long long id, const QString& reason);

    /// Fills the time-outs a job does not carry from its queue.
    static void applyQueueSettings(QList<JqJob>& jobs, const QMap<qint64, JqQueueInfo>& queues);

    // Ends of HTTP jobs (JqSchedulerResults.cpp in taskd/daemon).
    /// The whole raw answer of the loop's transport.
    static void httpJobCompletedLibEvent(long id, int retryCount, int retryTimeout, char* bytes, int length);
    /// An answer of the execution thread; `retryLater` tells whether the job
    /// was suspended for a retry, which the caller hands to the rescheduler.
    static void httpJobCompletedFromQt(long id, int retryCount, int retryTimeout, int httpStatus, QByteArray& output,
                                       const QString& error, const QMap<QByteArray, QByteArray>& headers,
                                       bool* retryLater);
    static bool shouldStoreJobOutput(JqJob::Status status);
    static bool completeJob(long id, JqJob::Status status, const QByteArray& output, const char* error, int length);
    /// Stores the ends of raw-road jobs the loop gathered since the last
    /// call in one commit (each alone when that fails, tried again later
    /// when that fails too), then wakes the scheduler. Runs from an event
    /// made active with the first end, so after the answers that came with
    /// it; before each round, which must see their slots free; and at
    /// shutdown, before running jobs are put back to pending. Loop thread.
    static void storeGatheredEnds();
    /// Completes the job from a loop timer every 5 seconds until it works.
    static void completeJobLater(long id, JqJob::Status status, const QByteArray& output, const char* error,
                                 int length);
    static void httpJobFailed(long id, const JqJob::Status& status, const QString& output, const QString& error);
    /// True when the job was suspended for a retry.
    static bool httpJobRetryOrFail(long id, int retryCount, long long retryTimeout, const JqJob::Status& status,
                                   const QString& output, const QString& error);
    static bool httpJobRetryOrFailQt(long id, int retryCount, long long retryTimeout, const JqJob::Status& status,
                                     const QString& output, const QString& error);
    static void httpJobTimeout(long id);
    static void httpJobTimeoutQt(long id);
    static void cliJobTimeout(long id);
    /// The end of a command-line job's process, with the status messages
    /// it sent; `retryLater` as for HTTP answers.
    static void cliJobCompleted(const JqJob& job, int retryCount, int retryTimeout, QProcess::ProcessError error,
                                int exitCode, QByteArray& output, const QString& errorText, bool* retryLater,
                                const QList<JqCliStatusMessage*>& messages);
    /// Gives back the back-end slot of a relative-URL job, on the loop
    /// thread (handed over from any other).
    static void releaseJobSlot(long id);
    /// Follows a redirect: the landing URL from a raw answer's text after
    /// the status code, or as the execution thread read it.
    static void handleRedirection(long id, int status, const char* text, unsigned long length);
    static void handleRedirection(long id, int status, const QUrl& url);
    static void doHandleRedirection(JqJob& job);
    static JqRedirect& redirection();

    /// Idle mode entered by a pass that found nothing to start.
    static std::atomic<bool> _idle;
    /// This daemon's queue is suspended.
    static std::atomic<bool> _suspended;
    /// How many relative-URL HTTP jobs may run at once.
    static std::atomic<int> _max_http_relative_jobs;
    /// The back-end web servers, in directive order; never shrinks.
    static QList<JqBackend*> _backends;
    /// Which back-end runs each running relative-URL job.
    static QMap<qint64, JqBackend*> _job_backend;
    /// max_http_jobs as last read.
    static int _max_http_jobs;
};

#endif // JQSCHEDULER_H
