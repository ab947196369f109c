#ifndef NCASHUTDOWNMARKER_H
#define NCASHUTDOWNMARKER_H

#include "KDbConnectionPtr.h"

/// The cluster's single slot for a node that takes itself out of service
/// (disables itself or leaves): the one row of NCA_SHUTDOWN holds the node id
/// of the holder. A holder whose heartbeat has stopped loses the slot to the
/// next claimant. On a single server the slot is always granted.
class NCAShutdownMarker
{
public:
    /// `keepAliveInterval` is the heartbeat's interval in seconds: a holder
    /// counts as gone once its heartbeat is older than the larger of 5 s and
    /// three intervals, so a slow heartbeat does not pass for a dead node.
    explicit NCAShutdownMarker(int nodeId, int keepAliveInterval = 1);
    virtual ~NCAShutdownMarker();

    /// True when the node holds the slot on return. Throws KException on
    /// database errors.
    bool markShutdown(KDbConnectionPtr connection) const;
    /// Releases the node's own slot; another node's stays. Throws KException.
    void clearMarker(KDbConnectionPtr connection);

    /// Seconds without heartbeat after which a holder counts as gone.
    static int livenessWindow(int keepAliveInterval);

private:
    int _nodeId;
    int _window;
};

#endif // NCASHUTDOWNMARKER_H
