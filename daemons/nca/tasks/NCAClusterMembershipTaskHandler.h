#ifndef NCACLUSTERMEMBERSHIPTASKHANDLER_H
#define NCACLUSTERMEMBERSHIPTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;
class NCAConfig;

/// Moves a single server into a cluster and back: checking and using the
/// join parameters (tasks 72, 3, 51), the members' side of a join (25, 9),
/// leaving (1), the clean-up of a node the cluster removed (14), removing
/// another member (13) and the members' side of a departure (8).
///
/// A join or leave that fails half way leaves the daemon working on one
/// database: the one it came from while kovo_database.ini still names it,
/// the new one as soon as the file was switched.
class NCAClusterMembershipTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Answers the GUI whether the join parameters are usable: -2 yes, -1
    /// invalid, 1 the cluster database cannot be opened.
    static void doValidateJoinClusterInfo(NCATask& task, KDbConnectionPtr connection);
    /// Erases its own row.
    static void doJoinCluster(NCATask& task, NCA& daemon, KDbConnection& connection, bool fromUpgrade);
    /// Switches this node to the cluster's active PHP version when it has another.
    static void doMatchPHPVersionToCluster(NCATask& task, KDbConnectionPtr local, KDbConnectionPtr cluster);
    static void doClusterMemberBeingAdded(NCATask& task, NCA& daemon, KDbConnection& connection);
    static void doClusterMemberAdded(NCATask& task, NCA& daemon, KDbConnection& connection);

    /// False when the cluster's shutdown slot was not free (event 8 vetoed):
    /// the dispatcher queues the task again. With `cleanup` no row is erased
    /// and no member is told (the node was removed by another member).
    static bool doDisconnectFromCluster(NCATask& task, NCA& daemon, KDbConnection& connection, bool cleanup);
    static bool doCleanupForceDisconnectFromCluster(NCATask& task, NCA& daemon, KDbConnection& connection);
    /// Erases its own row.
    static void doForceDisconnectFromCluster(NCATask& task, NCA& daemon, KDbConnection& connection);
    static void doClusterMemberRemoved(NCATask& task, NCA& daemon, KDbConnection& connection);
    /// Points kovo_database.ini back at the local SQLite file.
    static void doDirectivesChangeForDisconnect(const NCAConfig& config);

    /// How many times the virtual-host tables are tried to be copied back.
    static int s_copyAttempts;
};

#endif // NCACLUSTERMEMBERSHIPTASKHANDLER_H
