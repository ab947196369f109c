#ifndef JQJOBEXECUTOR_H
#define JQJOBEXECUTOR_H

class JqBackend;
class JqJob;

/// Where the scheduler hands a job it has marked running: the HTTP transport
/// (with the back-end to send it to) or the execution thread. The executor
/// runs on the loop thread. The daemon's transports (JqTransportExecutor)
/// take the jobs unless another executor was installed.
class JqJobExecutor
{
public:
    virtual ~JqJobExecutor();

    /// An HTTP job of type 0 or 1 to the given back-end; false when the
    /// connection could not be started.
    virtual bool startHttpJob(const JqJob& job, JqBackend* backend) = 0;
    /// An HTTPS job to the execution thread.
    virtual void startHttpsJob(const JqJob& job) = 0;
    /// A command-line job to the execution thread.
    virtual void startCliJob(const JqJob& job) = 0;

    static JqJobExecutor* instance();
    /// Replaces the executor (not owned; null restores the transports).
    static void setInstance(JqJobExecutor* executor);
};

#endif // JQJOBEXECUTOR_H
