#ifndef JQJOBSENDEROBJECT_H
#define JQJOBSENDEROBJECT_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>

class JqCliJobMonitor;
class JqCliJobWrapper;
class JqCliStatusMessage;
class JqCliStatusServer;
class JqHttpJobWrapper;
class QTimer;
class JqRequestMonitor;
class QDateTime;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QThread;

/// The execution thread's one object: it runs HTTPS jobs (and HTTP jobs
/// when keep_http_mechanism is off) through Qt's network access, each
/// watched by a request monitor, turns each finished reply into the job's
/// output and hands it to the result, time-out or redirect handling, then
/// tells the rescheduler. Its tables are touched on its own thread only;
/// other threads reach it through the put* calls, which queue the work.
class JqJobSenderObject : public QObject
{
public:
    JqJobSenderObject(bool storeJobOutput, bool storeOnlyFailedJobsOutput);
    ~JqJobSenderObject() override;

    /// Service start: creates this object and the rescheduler, each on a
    /// thread of its own, and returns once both threads run.
    static void startThreads(bool storeJobOutput, bool storeOnlyFailedJobsOutput);
    /// Service shutdown: ends both threads' event loops (requests in flight
    /// are abandoned) and waits a bounded time for the slots that run.
    static void stopThreads();
    static JqJobSenderObject* instance();

    /// Hands a job over; ownership passes. Any thread.
    void putNewHttpJob(JqHttpJobWrapper* wrapper);
    /// The scheduler's abort, passed on to the rescheduler. Any thread.
    void signalJobAborted(qlonglong id);
    /// Hands a command-line job over; ownership passes. Any thread.
    void putNewCliJob(JqCliJobWrapper* wrapper);

    // Run on the execution thread.
    void doSendHttpJobs(JqHttpJobWrapper* wrapper);
    void handleFinishedJobs(QNetworkReply* reply);
    /// The request's URL and headers: the job's own header lines, then the
    /// fixed ones, which replace job headers of the same name.
    void setupHeaders(QNetworkRequest& request, JqHttpJobWrapper* wrapper);

    // Command-line jobs, on the execution thread.
    void doSendCliJobs(JqCliJobWrapper* wrapper);
    void processCompletedCliProcs();
    void doCheckAbortedJobs();
    void doCheckCliJobsMessages();
    void onNewCliStatusMessage(JqCliStatusMessage* message);
    /// Shutdown: asks every job process group to end, kills what is left
    /// after `ms`, and forgets the jobs without completing them (the
    /// database puts them back to pending).
    void terminateCliJobs(int ms);
    /// Whether `path` is one of the installation's PHP command-line
    /// programs (the only executables a job may name).
    static bool isConfiguredPhpBinary(const QString& path);

    /// Requests in flight (tests).
    int requestsInFlight() const { return _httpJobs.size(); }

private:
    QNetworkAccessManager* manager(bool ignoringSslErrors);
    void signalJobRequestFinished();
    void signalJobSuspendedForReschedule(int delay, qlonglong id);

    void handleProcStateChanged(qint64 id, int state);
    void cleanupCliJob(qint64 id);
    void cleanupJobMessages(qint64 id);
    /// Refuses a job before it starts: failed to start, not retried.
    void refuseCliJob(JqCliJobWrapper* wrapper, const QString& reason);

    QNetworkAccessManager* _manager = nullptr;
    QNetworkAccessManager* _ignoringManager = nullptr;
    QHash<QNetworkReply*, JqHttpJobWrapper*> _httpJobs;
    QHash<QNetworkReply*, JqRequestMonitor*> _requestMonitors;
    QMap<qint64, JqCliJobWrapper*> _cliJobs;
    QHash<qint64, JqCliJobMonitor*> _cliMonitors;
    QHash<qint64, QList<JqCliStatusMessage*>> _cliMessages;
    QTimer* _idleTimer = nullptr;
    JqCliStatusServer* _statusServer = nullptr;
    QThread* _statusThread = nullptr;
    bool _storeJobOutput;
    bool _storeOnlyFailedJobsOutput;
};

#endif // JQJOBSENDEROBJECT_H
