#ifndef NCARESTARTSEMAPHORE_H
#define NCARESTARTSEMAPHORE_H

#include "KDbConnectionPtr.h"

/// Staggers the server restarts of a cluster's nodes: NCA_RESTART lists the
/// nodes restarting now, and a node is admitted only while fewer than the
/// maximum are listed. On a single server every restart is admitted.
class NCARestartSemaphore
{
public:
    NCARestartSemaphore();
    virtual ~NCARestartSemaphore();

    /// True when the node may restart now (its row was added). Errors refuse
    /// the restart for now; nothing is thrown.
    bool markRestarting(KDbConnectionPtr connection, int nodeId, int maxServers) const;
    /// Removes the node's row; errors are logged, not thrown.
    void cleanStatus(KDbConnectionPtr connection, int nodeId) const;

    /// Name of the server lock that makes count and insert one step.
    static const char* const LOCK_NAME;
    /// Seconds an admission waits for another node's admission to finish.
    static const int LOCK_TIMEOUT = 10;
};

#endif // NCARESTARTSEMAPHORE_H
