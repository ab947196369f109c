#ifndef KCHECKEXTENSIONSTASK_H
#define KCHECKEXTENSIONSTASK_H

#include "KScheduledTaskInterface.h"

/// Scheduler check: the blueprint's extensions against the running PHP,
/// through the extension checker, with its findings raised on the
/// scheduler's bus.
class KCheckExtensionsTask : public KScheduledTaskInterface
{
public:
    KCheckExtensionsTask();
    ~KCheckExtensionsTask() override;

    void process(NCASchedulerThread* scheduler) override;
};

#endif // KCHECKEXTENSIONSTASK_H
