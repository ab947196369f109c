#include "NCANeighbourServices.h"

#include "NCALog.h"
#include "NCARestartTaskHandler.h"
#include "NCASchedulerThread.h"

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
    NCASchedulerThread::shutdown(false);
}

void NCANeighbourServices::startScheduler(const NCAConfig& config)
{
    NCASchedulerThread::startup(config);
}

void NCANeighbourServices::enableSchedulerChecks()
{
    NCASchedulerThread::instance()->checksEnabled = true;
}

void NCANeighbourServices::setSchedulerNodeId(int nodeId)
{
    _schedulerNodeId = nodeId;
    NCASchedulerThread::_nodeId = nodeId;
}

void NCANeighbourServices::setSchedulerHostName(const QString& hostName)
{
    _schedulerHostName = hostName;
    NCASchedulerThread::_hostName = hostName;
}

void NCANeighbourServices::restartServer(KDbConnectionPtr conn, const NCAConfig& config, int restartKind,
                                         const NCAContext& context)
{
    NCARestartTaskHandler::restartServer(conn, config, restartKind, false, context);
}
