#ifndef JQREQUEST_H
#define JQREQUEST_H

#include "JqJob.h"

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
    /// is sent and the connection is closed.
    static bool process(char* body, int length, const char** reply, int* replyLength);

    /// Appends the job object of the client protocol to the reply.
    static void encodeJob(const JqJob& job);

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

private:
    JqRequest() = delete;
};

#endif // JQREQUEST_H
