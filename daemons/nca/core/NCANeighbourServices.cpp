#include "NCANeighbourServices.h"

#include "NCALog.h"

#include <unistd.h>

namespace
{
NCANeighbourServices* s_installed = nullptr;

NCANeighbourServices& defaultServices()
{
    static NCANeighbourServices services;
    return services;
}

QString localHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}
} // namespace

NCANeighbourServices::Defaults NCANeighbourServices::s_defaults;

NCANeighbourServices::NCANeighbourServices() : _schedulerHostName(localHostName()) {}

NCANeighbourServices::~NCANeighbourServices() = default;

NCANeighbourServices& NCANeighbourServices::get()
{
    return s_installed ? *s_installed : defaultServices();
}

void NCANeighbourServices::install(NCANeighbourServices* services)
{
    s_installed = services;
}

void NCANeighbourServices::pauseScheduler()
{
    if (s_defaults.pauseScheduler)
        s_defaults.pauseScheduler();
}

void NCANeighbourServices::startScheduler(const NCAConfig& config)
{
    if (s_defaults.startScheduler)
        s_defaults.startScheduler(config);
}

void NCANeighbourServices::enableSchedulerChecks()
{
    if (s_defaults.enableSchedulerChecks)
        s_defaults.enableSchedulerChecks();
}

void NCANeighbourServices::setSchedulerNodeId(int nodeId)
{
    _schedulerNodeId = nodeId;
    if (s_defaults.setSchedulerNodeId)
        s_defaults.setSchedulerNodeId(nodeId);
}

void NCANeighbourServices::setSchedulerHostName(const QString& hostName)
{
    _schedulerHostName = hostName;
    if (s_defaults.setSchedulerHostName)
        s_defaults.setSchedulerHostName(hostName);
}

void NCANeighbourServices::restartServer(KDbConnectionPtr conn, const NCAConfig& config, int restartKind,
                                         const NCAContext& context)
{
    if (s_defaults.restartServer)
        s_defaults.restartServer(conn, config, restartKind, context);
    else
        KLOG(NCA_LOG, KDebug::KWARNING) << "No task queue to restart this node: it was not restarted";
}

// Without its task handler this request cannot be carried out; it says so
// rather than pass for done.

void NCANeighbourServices::runForcedDisconnectCleanup(KDbConnectionPtr, const NCAConfig&)
{
    KLOG(NCA_LOG, KDebug::KWARNING) << "No task queue to clean up after this node left its cluster: nothing was cleaned";
}


void NCANeighbourServices::setProductPorts(const QSet<int>&) {}
