#include "StatmodNeighbourSteps.h"

#include "KAppsPluginManager.h"
#include "KEventHooks.h"
#include "KReqbar.h"
#include "OxlenExtensionManager.h"
#include "StatisticsGlobals.h"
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
    OxlenExtensionManager::get()->requestInit();
}

void StatmodNeighbourSteps::extensionsScanIndexFiles(const QString& dir)
{
    OxlenExtensionManager::get()->scanAndExecuteExtensionsIndexFiles(STATS_LOG, dir);
}

void StatmodNeighbourSteps::extensionsRequestShutdown()
{
    OxlenExtensionManager::get()->requestShutdown();
}

void StatmodNeighbourSteps::routePluginsRequestInit()
{
    if (KAppsPluginManager::isInitialized())
        KAppsPluginManager::getInstance()->requestInit();
}

void StatmodNeighbourSteps::routePluginsExecuteModuleCode()
{
    if (KAppsPluginManager::isInitialized())
        KAppsPluginManager::getInstance()->executeModuleCode();
}

void StatmodNeighbourSteps::routePluginsRequestShutdown()
{
    KAppsPluginManager::requestShutdown();
}

void StatmodNeighbourSteps::apmRequestStarted()
{
}

bool StatmodNeighbourSteps::apmRequiresCollection()
{
    return false;
}

void StatmodNeighbourSteps::apmRequestEnded()
{
}

void StatmodNeighbourSteps::apmUpdateCurrentRequestKey(const QByteArray& /*serializedRoute*/)
{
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

void StatmodNeighbourSteps::standaloneUpdateTokens()
{
}

void StatmodNeighbourSteps::standaloneCleanupDatabase()
{
}
