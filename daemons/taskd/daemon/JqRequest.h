#ifndef JQREQUEST_H
#define JQREQUEST_H

#include "JqJob.h"

#include <functional>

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
    /// that waits for the disk once (group commit), and gives each its reply
    /// in the order they came, only after that commit: `answer(reply, length)`
    /// (the reply valid until the next call of `answer` returns).
    static void storeDeferred(const std::function<void(const char* reply, int replyLength)>& answer);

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
