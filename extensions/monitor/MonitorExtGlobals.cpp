/*
 * Process-wide state of the monitor, zeroed until module start-up fills it.
 */
#include "MonitorExtGlobals.h"

MONITOR_DIRECTIVES_t gMonitorDirectives;
MonitorConfig_t gMonitorConfig;
MonitorRequestContext_t gMonitorRequestContext;
int _monitorResourceId = -1;
