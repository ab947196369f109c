#ifndef NCACOMPONENTHANDLERS_H
#define NCACOMPONENTHANDLERS_H

#include "NCAAuditHandler.h"
#include "NCACalltraceHandler.h"
#include "NCADeploymentHandler.h"
#include "NCADirectiveHandler.h"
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

class NCA;
class NCAConfig;
class NCAEventDispatcher;

/// The component handlers of the daemon's bus, for its whole run. The bus
/// calls the handlers of one event in the order they connected, so the order
/// of the members is the order in which they run: keep it.
struct NCAComponentHandlers
{
    NCAComponentHandlers(NCAEventDispatcher* bus, const NCAConfig& config, NCA* daemon);

    NCAStatusHandler status;
    NCASessdHandler sessd;
    NCADeploymentHandler deployment;
    NCAPageCacheHandler pageCache;
    NCAPHPHandler php;
    NCAMonitorNodeHandler monitorNode;
    NCAMonitorHandler monitor;
    NCATaskdHandler taskd;
    NCAJBHandler jb;
    NCAStatsdHandler statsd;
    NCADirectiveHandler directive;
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

#endif // NCACOMPONENTHANDLERS_H
