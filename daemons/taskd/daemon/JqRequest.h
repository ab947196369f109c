#ifndef JQREQUEST_H
#define JQREQUEST_H

#include "JqDb.h"
#include "JqJob.h"

struct JqRule;

class JqConfig;

/// The command layer of the client protocol: decodes one request body into
/// the request record, runs the command its "cmd" names and hands back the
/// reply text. Process-wide state only; runs on the event loop thread under
/// the configuration mutex.
class JqRequest
{
public:
    /// Keeps the configuration and builds the deployment lookup that finds
    /// the application owning a recurring job's script.
    static void init(JqConfig* config);

    /// Decodes and runs one request (the body is decoded in place). True:
    /// `reply` points into the reply buffer until the next call. False with
    /// `replyLength` > 0: `reply` is an internal-error reply allocated with
    /// new[] that the caller sends and deletes. False with no reply: nothing
    /// is sent and the connection is closed. Given `deferred`, a job creation
    /// that reaches the store is kept instead (false, `*deferred` true) for
    /// storeDeferred, which gives its reply.
    static bool process(char* body, int length, const char** reply, int* replyLength, bool* deferred = nullptr);
    /// Stores the creations kept since the last call, on SQLite in one commit
    /// that waits for the disk once (group commit), and gives them back in
    /// the order they came, each with its id or its error. Within a
    /// JqWalSync::Deferral the disk may not hold them yet.
    static QVector<JqDb::NewJob> storeDeferred();
    /// The reply to a job storeDeferred gave back, once the disk holds it:
    /// its id (the scheduler woken for it) or its error; a `syncError` is
    /// the reply of every job stored.
    static QByteArray answerStored(JqDb::NewJob job, const QString& syncError);

    /// Appends the job object of the client protocol to the reply.
    static void encodeJob(const JqJob& job);
    /// Appends the rule object (indented JSON, keys in byte order, ending in
    /// a line break) to the reply.
    static void encodeRule(const JqRule& rule);

    // Command handlers: they read the request record and write the reply.
    static void createJob(JqJob::Type type);
    static void getJobStatus();
    static void getJobInfo();
    static void getJobsList();
    static void getDependentJobs();
    static void isSuspended();
    static void suspendQueue();
    static void resumeQueue();
    static void createQueue();
    static void getQueues();
    static void deleteQueue();
    static void removeJob();
    static void abortJob();
    static void restartJob();
    static void getSchedulingRules();
    static void getSchedulingRule();
    static void updateSchedulingRule();
    static void deleteSchedulingRule();
    static void runNowSchedulingRule();
    static void suspendSchedulingRule();
    static void resumeSchedulingRule();
    static void reloadConfig();
    static void getConfig();
    static void getStatistics();
    static void getApplications();
    static void retroAnalyzeStats();

private:
    JqRequest() = delete;
};

#endif // JQREQUEST_H
