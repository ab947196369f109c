#ifndef NCASERVERSTATETASKHANDLER_H
#define NCASERVERSTATETASKHANDLER_H

class KDbConnection;
class NCA;
class NCATask;

/// Takes a cluster member out of service without leaving the cluster
/// (disable, task 6) and puts it back (enable, task 7).
class NCAServerStateTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// False when the cluster's shutdown slot was not free (event 8 vetoed):
    /// the dispatcher queues the task again.
    static bool doDisableServer(NCATask& task, NCA& daemon, KDbConnection& connection);
    /// Erases its own row.
    static void doEnableServer(NCATask& task, NCA& daemon, KDbConnection& connection);
};

#endif // NCASERVERSTATETASKHANDLER_H
