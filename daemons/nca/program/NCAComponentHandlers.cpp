#include "NCAComponentHandlers.h"

#include "NCAAuditHandler.h"
#include "NCACalltraceHandler.h"
#include "NCADeploymentHandler.h"
#include "NCADirectiveHandler.h"
#include "NCAEventDispatcher.h"
#include "NCAExtensionsHandler.h"
#include "NCAFilesHandler.h"
#include "NCAInternalEventHandler.h"
#include "NCAJBHandler.h"
#include "NCAMonitorHandler.h"
#include "NCAMonitorNodeHandler.h"
#include "NCANotificationsHandler.h"
#include "NCAPHPHandler.h"
#include "NCAPageCacheHandler.h"
#include "NCASessdHandler.h"
#include "NCAStatisticsHandler.h"
#include "NCAStatsdHandler.h"
#include "NCAStatusHandler.h"
#include "NCATaskdHandler.h"
#include "NCAUIHander.h"
#include "NCAVhostsHandler.h"

// Members are built in declaration order and destroyed in the reverse one.
struct NCAComponentHandlers::Handlers
{
    Handlers(NCAEventDispatcher* bus, NCA* daemon, const NCAConfig& config)
        : status(bus), sessd(bus), deployment(bus), pageCache(bus), php(bus), monitorNode(bus), monitor(bus),
          taskd(bus), javaBridge(bus), statsd(bus), directives(bus), extensions(bus), audit(bus, config),
          notifications(bus, false), statistics(bus), internalEvents(bus, daemon), ui(bus), vhosts(bus), calltrace(bus),
          files(bus)
    {
    }

    NCAStatusHandler status;
    NCASessdHandler sessd;
    NCADeploymentHandler deployment;
    NCAPageCacheHandler pageCache;
    NCAPHPHandler php;
    NCAMonitorNodeHandler monitorNode;
    NCAMonitorHandler monitor;
    NCATaskdHandler taskd;
    NCAJBHandler javaBridge;
    NCAStatsdHandler statsd;
    NCADirectiveHandler directives;
    NCAExtensionsHandler extensions;
    NCAAuditHandler audit;
    NCANotificationsHandler notifications;
    NCAStatisticsHandler statistics;
    NCAInternalEventHandler internalEvents;
    NCAUIHander ui;
    NCAVhostsHandler vhosts;
    NCACalltraceHandler calltrace;
    NCAFilesHandler files;
};

NCAComponentHandlers::NCAComponentHandlers(NCAEventDispatcher* bus, NCA* daemon, const NCAConfig& config)
    : _handlers(new Handlers(bus, daemon, config))
{
}

NCAComponentHandlers::~NCAComponentHandlers() = default;
