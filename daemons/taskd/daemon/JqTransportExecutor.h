#ifndef JQTRANSPORTEXECUTOR_H
#define JQTRANSPORTEXECUTOR_H

#include "JqJobExecutor.h"

/// The daemon's executor: HTTP jobs over the raw transport of the event
/// loop, HTTPS jobs (and HTTP jobs with keep_http_mechanism off) and
/// command-line jobs to the execution thread.
class JqTransportExecutor : public JqJobExecutor
{
public:
    bool startHttpJob(const JqJob& job, JqBackend* backend) override;
    void startHttpsJob(const JqJob& job) override;
    void startCliJob(const JqJob& job) override;
};

#endif // JQTRANSPORTEXECUTOR_H
