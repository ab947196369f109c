#ifndef JQJOBWRAPPER_H
#define JQJOBWRAPPER_H

#include "JqJob.h"

#include <QtCore/QObject>

/// A job handed from the event loop to the execution thread: a copy of the
/// job as it was started and the retry values of its queue, which travel to
/// the result handling and the rescheduler.
class JqJobWrapper : public QObject
{
public:
    explicit JqJobWrapper(const JqJob& job)
        : job(job)
        , retryCount(job.retryCount)
        , retryTimeout(job.retryTimeout)
    {
    }
    ~JqJobWrapper() override;

    JqJob job;
    int retryCount;
    qint64 retryTimeout;
};

#endif // JQJOBWRAPPER_H
