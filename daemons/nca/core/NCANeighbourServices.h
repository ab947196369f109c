#ifndef NCANEIGHBOURSERVICES_H
#define NCANEIGHBOURSERVICES_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class NCAConfig;
class NCAContext;

/// The scheduler thread's start, pause and identity, and the node's restart,
/// as the daemon's core asks for them. The default object drives the real
/// scheduler thread and restarts the node through the restart task; a test
/// may install an object that records the requests instead, so that it need
/// not run the scheduler's cycles or the daemons' control scripts.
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

protected:
    int _schedulerNodeId = 0;
    QString _schedulerHostName;
};

#endif // NCANEIGHBOURSERVICES_H
