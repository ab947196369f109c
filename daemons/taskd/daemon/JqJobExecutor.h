#ifndef JQJOBEXECUTOR_H
#define JQJOBEXECUTOR_H

class JqBackend;
class JqJob;

/// Where the scheduler hands a job it has marked running: the HTTP transport
/// (with the back-end to send it to) or the execution thread. The installed
/// executor runs on the loop thread; the default one takes jobs and does
/// nothing with them until the transports exist.
class JqJobExecutor
{
public:
    virtual ~JqJobExecutor();

    /// An HTTP job of type 0 or 1 to the given back-end; false when the
    /// connection could not be started.
    virtual bool startHttpJob(const JqJob& job, JqBackend* backend);
    /// An HTTPS job to the execution thread.
    virtual void startHttpsJob(const JqJob& job);
    /// A command-line job to the execution thread.
    virtual void startCliJob(const JqJob& job);

    static JqJobExecutor* instance();
    /// Replaces the executor (not owned; null restores the default).
    static void setInstance(JqJobExecutor* executor);
};

#endif // JQJOBEXECUTOR_H
