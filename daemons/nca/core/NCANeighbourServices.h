#ifndef NCANEIGHBOURSERVICES_H
#define NCANEIGHBOURSERVICES_H

#include "KDbConnectionPtr.h"

#include <QtCore/QSet>
#include <QtCore/QString>

class NCAConfig;
class NCAContext;

/// The operations that the daemon's core calls in the scheduler thread, the
/// task queue and the virtual-host model, so that a test can stand in for
/// them (install). The default object drives the real scheduler thread and
/// restarts the node through the restart task; a clean-up request is logged
/// as a warning that it was not done.
class NCANeighbourServices
{
public:
    NCANeighbourServices();
    virtual ~NCANeighbourServices();

    /// The process-wide object; the default one until install() replaces it.
    static NCANeighbourServices& get();
    /// Takes no ownership; null puts the default object back.
    static void install(NCANeighbourServices* services);

    // --- Scheduler thread ---
    /// Pauses the scheduler thread (shutdown without ending it).
    virtual void pauseScheduler();
    /// Starts (or resumes) the scheduler thread with the configuration.
    virtual void startScheduler(const NCAConfig& config);
    /// Sets the running scheduler thread's enabled flag, so its loop runs the
    /// periodic checks again; throws KException when none was started.
    virtual void enableSchedulerChecks();
    /// The node id and host name the scheduler thread reports with.
    virtual void setSchedulerNodeId(int nodeId);
    int schedulerNodeId() const { return _schedulerNodeId; }
    QString schedulerHostName() const { return _schedulerHostName; }
    void setSchedulerHostName(const QString& hostName);

    // --- Task queue ---
    /// Restarts this node (kind 2: for a join, 3: for a disconnect).
    virtual void restartServer(KDbConnectionPtr conn, const NCAConfig& config, int restartKind,
                               const NCAContext& context);
    /// Task 14, the clean-up after this node was removed from its cluster.
    virtual void runForcedDisconnectCleanup(KDbConnectionPtr conn, const NCAConfig& config);

    // --- Virtual hosts ---
    /// The product's own ports, by which its virtual hosts are recognised.
    virtual void setProductPorts(const QSet<int>& ports);

protected:
    int _schedulerNodeId = 0;
    QString _schedulerHostName;
};

#endif // NCANEIGHBOURSERVICES_H
