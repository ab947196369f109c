#ifndef NCASERVERSTATETASKHANDLER_H
#define NCASERVERSTATETASKHANDLER_H

#include "NCATaskHandler.h"

/// Takes a cluster member out of service without leaving the cluster
/// (disable, task 6) and puts it back (enable, task 7).
class NCAServerStateTaskHandler : public NCATaskHandler
{
public:
    bool run(NCATask& task, NCA& daemon, KDbConnection& connection, int argument) override;

    /// Plugs one shared handler in for tasks 6 and 7.
    static void installAll();

    /// False when the cluster's shutdown slot was not free (event 8 vetoed):
    /// the dispatcher queues the task again.
    static bool doDisableServer(NCATask& task, NCA& daemon, KDbConnection& connection);
    /// Erases its own row.
    static void doEnableServer(NCATask& task, NCA& daemon, KDbConnection& connection);
};

#endif // NCASERVERSTATETASKHANDLER_H
