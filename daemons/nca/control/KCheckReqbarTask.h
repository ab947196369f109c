#ifndef KCHECKREQBARTASK_H
#define KCHECKREQBARTASK_H

#include "KScheduledTaskInterface.h"

/// First check of a cycle: hands the toolbar's cleanup frequency to the
/// maintenance thread and queues the refresh of the toolbar's access tokens
/// for this node.
class KCheckReqbarTask : public KScheduledTaskInterface
{
public:
    KCheckReqbarTask();
    ~KCheckReqbarTask() override;

    void process(NCASchedulerThread* scheduler) override;
};

#endif // KCHECKREQBARTASK_H
