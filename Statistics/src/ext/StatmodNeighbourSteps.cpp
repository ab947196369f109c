#include "StatmodNeighbourSteps.h"

#include "KApmReporter.h"
#include "KEventHooks.h"
#include "KReqbar.h"
#include "StatisticsGlobals.h"
#include "StatmodState.h"
#include "StatmodSqlMonitor.h"

void StatmodNeighbourSteps::hooksSaveOrigHandlers()
{
    KEventHooks::getInstance()->saveOrigHandlers(STATS_LOG);
}

void StatmodNeighbourSteps::hooksHookExecute()
{
    KEventHooks::getInstance()->hookKovoExecute(STATS_LOG);
}

void StatmodNeighbourSteps::hooksUnhookExecute()
{
    KEventHooks::getInstance()->unHookKovoExecute(STATS_LOG);
}

void StatmodNeighbourSteps::hooksRequestShutdown()
{
    // Only "{main}" is left for its leave step; calls a bailout left open are dropped.
    KEventHooks* hooks = KEventHooks::getInstance();
    if (hooks->isEnabled() && KReqbar::instance()->isCollectionEnabled())
        hooks->requestShutdown();
}

void StatmodNeighbourSteps::extensionsRequestInit()
{
}

void StatmodNeighbourSteps::extensionsScanIndexFiles(const QString& /*dir*/)
{
}

void StatmodNeighbourSteps::extensionsRequestShutdown()
{
}

void StatmodNeighbourSteps::routePluginsRequestInit()
{
}

void StatmodNeighbourSteps::routePluginsExecuteModuleCode()
{
}

void StatmodNeighbourSteps::routePluginsRequestShutdown()
{
}

void StatmodNeighbourSteps::apmRequestStarted()
{
    statmodApmReporter().requestStarted();
}

bool StatmodNeighbourSteps::apmRequiresCollection()
{
    return statmodApmReporter().requiresOxlenCollection();
}

void StatmodNeighbourSteps::apmRequestEnded()
{
    statmodApmReporter().requestEnded();
}

void StatmodNeighbourSteps::apmUpdateCurrentRequestKey(const QByteArray& serializedRoute)
{
    statmodApmReporter().updateCurrentRequestKey(serializedRoute, true);
}

void StatmodNeighbourSteps::funcStatsRequestInit()
{
    // The hook layer's part of the request start: records and "{main}" for a collected request.
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->cleanup();
    const bool collecting = KReqbar::instance()->isCollectionEnabled();
    KEventHooks::setEnabled(collecting);
    if (collecting)
        hooks->requestInit();
}

void StatmodNeighbourSteps::funcStatsRequestShutdown()
{
}

void StatmodNeighbourSteps::funcStatsCleanup()
{
    KEventHooks::getInstance()->cleanup();
}

void StatmodNeighbourSteps::streamWrappersInit()
{
}

void StatmodNeighbourSteps::streamOpsUnwrap()
{
}

void StatmodNeighbourSteps::collectRequestStart(bool /*superGlobals*/, const QByteArray& /*method*/)
{
}

void StatmodNeighbourSteps::collectRequestEnd(bool /*sessionActive*/)
{
}

void StatmodNeighbourSteps::eventsReset()
{
}

void StatmodNeighbourSteps::eventsCookieChanged(const QString& /*name*/, const QString& /*value*/, bool /*expired*/)
{
}

void StatmodNeighbourSteps::sqlMonitorsReset()
{
    // No connection or statement record outlives its request.
    StatmodSqlMonitor::requestShutdown();
}

void (*StatmodNeighbourSteps::s_standaloneUpdateTokens)(KDebug::StreamId) = nullptr;
void (*StatmodNeighbourSteps::s_standaloneCleanupDatabase)(KDebug::StreamId) = nullptr;

void StatmodNeighbourSteps::standaloneUpdateTokens()
{
    if (s_standaloneUpdateTokens)
        s_standaloneUpdateTokens(STATS_LOG);
}

void StatmodNeighbourSteps::standaloneCleanupDatabase()
{
    if (s_standaloneCleanupDatabase)
        s_standaloneCleanupDatabase(STATS_LOG);
}
