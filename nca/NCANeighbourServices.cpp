/*
 * Gives callers one object for the services around the agent. get() returns the installed object
 * or, without one, a default built on first use, whose operations do nothing beyond keeping the
 * local host name and the scheduler's node id.
 */
#include "NCANeighbourServices.h"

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
    // Zeroed, with one byte withheld from gethostname(), so that even a cut-off name of 255 bytes
    // ends in a null.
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

// Only the pointer is kept, so the object must outlive its use here; nullptr brings the default
// back.
void NCANeighbourServices::install(NCANeighbourServices* services)
{
    s_installed = services;
}

void NCANeighbourServices::pauseScheduler() {}

void NCANeighbourServices::startScheduler(const NCAConfig&) {}

void NCANeighbourServices::enableSchedulerChecks() {}

void NCANeighbourServices::setSchedulerNodeId(int nodeId)
{
    _schedulerNodeId = nodeId;
}


void NCANeighbourServices::restartServer(KDbConnectionPtr, const NCAConfig&, int) {}

void NCANeighbourServices::runForcedDisconnectCleanup(KDbConnectionPtr, const NCAConfig&) {}

void NCANeighbourServices::setWebServer(int, int) {}

void NCANeighbourServices::setProductPorts(const QSet<int>&) {}
