#ifndef NCACHECKVHOSTSTASK_H
#define NCACHECKVHOSTSTASK_H

#include "KDbConnectionPtr.h"
#include "KScheduledTaskInterface.h"
#include "NCAVhost.h"

class NCAConfig;

/// The scheduler's check that keeps the virtual-host tables in step with the
/// web server's configuration on this node, and reports hosts that are new,
/// missing, modified or of the wrong owner as events. The add-virtual-host
/// task uses its detection and insert steps directly.
class NCACheckVHostsTask : public KScheduledTaskInterface
{
public:
    NCACheckVHostsTask();
    ~NCACheckVHostsTask() override;

    void process(NCASchedulerThread* scheduler) override;

    /// Detects the node's hosts and sorts every stored and detected host into
    /// the five lists; changes no table.
    static void checkVhosts(KDbConnectionPtr conn, const NCAConfig& config, NCAVhost::List& nonModifiedVhosts,
                            NCAVhost::List& missingVhosts, NCAVhost::List& newVhosts, NCAVhost::List& modifiedVhosts,
                            NCAVhost::List& wrongOwnerVhosts);
    /// Stores the new hosts and this node's rows for them (status 2 with
    /// pendingRestart); `vhostsAdded` gets the hosts that got a new row.
    static void addVhosts(KDbConnectionPtr conn, const NCAVhost::List& newVhosts, NCAVhost::List& vhostsAdded,
                          const NCAConfig* config, bool pendingRestart);
    /// IIS: writes each installed application's pool into the deployment tables.
    static void updateAppPoolsForApps(KDbConnectionPtr conn, NCAConfig* config);

    /// Makes the next `process` call the process's first again (tests).
    static void resetFirstRun();

private:
    static bool _firstRun;
};

#endif // NCACHECKVHOSTSTASK_H
