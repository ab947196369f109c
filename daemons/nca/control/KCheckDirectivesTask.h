#ifndef KCHECKDIRECTIVESTASK_H
#define KCHECKDIRECTIVESTASK_H

#include "KScheduledTaskInterface.h"
#include "NCACommonDirectives.h"

/// The scheduler's periodic comparison of every installed PHP version's ini
/// files with the blueprint: one directive-mismatch event (18) per directive
/// that differs, on the scheduler's bus. The comparison object lives as long
/// as the task, so its blueprint cache carries over between cycles.
class KCheckDirectivesTask : public KScheduledTaskInterface
{
public:
    KCheckDirectivesTask();
    ~KCheckDirectivesTask() override;

    /// One check; a database failure leaves as KException.
    void process(NCASchedulerThread* scheduler) override;

private:
    NCACommonDirectives _commonDirectives;
};

#endif // KCHECKDIRECTIVESTASK_H
