#ifndef KCHECKDAMONSTATUS_H
#define KCHECKDAMONSTATUS_H

#include "KScheduledTaskInterface.h"
#include "NCADaemonStatus.h"

#include <QtCore/QString>

/// Scheduler check: asks the sibling daemons for their status over their
/// channels and reports each one that does not answer healthy (event 24);
/// for the session daemon also a bad clustering mode while PHP stores its
/// sessions in the cluster (25 standby, 26 shutdown failed, 27 error).
/// Stands down while a restart runs.
class KCheckDamonStatus : public KScheduledTaskInterface
{
public:
    KCheckDamonStatus();
    ~KCheckDamonStatus() override;

    void process(NCASchedulerThread* scheduler) override;

    /// One status query on the named channel, under the channels' lock.
    NCADaemonStatus doCheckDaemonStatus(const QString& channelName);
    void doCheckSessionClustering(NCASchedulerThread* scheduler, const NCADaemonStatus& status);
};

#endif // KCHECKDAMONSTATUS_H
