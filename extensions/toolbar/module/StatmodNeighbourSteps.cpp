#include "StatmodNeighbourSteps.h"

#include "KApmReporter.h"
#include "KAppsPluginManager.h"
#include "KEventHooks.h"
#include "KReqbar.h"
#include "OxlenExtensionManager.h"
#include "ReqbarEventHandler.h"
#include "ReqbarFuncStatsHandler.h"
#include "ReqbarStreamWrappers.h"
#include "StatisticsGlobals.h"
#include "StatmodCollectors.h"
#include "StatmodDirectives.h"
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
    // The function statistics end the hook layer's request themselves, after reading the records.
    if (StatmodCollectors::funcStats())
        return;
    KEventHooks* hooks = KEventHooks::getInstance();
    if (hooks->isEnabled() && KReqbar::instance()->isCollectionEnabled())
        hooks->requestShutdown();
}

void StatmodNeighbourSteps::extensionsRequestInit()
{
    OxlenExtensionManager::get()->requestInit();
}

void StatmodNeighbourSteps::extensionsScanIndexFiles(const QString& dir, bool debugSession)
{
    OxlenExtensionManager::get()->scanAndExecuteExtensionsIndexFiles(STATS_LOG, dir, debugSession);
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
    if (ReqbarFuncStatsHandler* funcStats = StatmodCollectors::funcStats()) {
        funcStats->requestInit();
        return;
    }
    // Without function statistics the other collectors still need the hook layer's request.
    // The hook layer's part of the request start: records and "{main}" for a collected request.
    KEventHooks* hooks = KEventHooks::getInstance();
    const bool collecting = KReqbar::instance()->isCollectionEnabled();
    KEventHooks::setEnabled(collecting);
    // The hook layer's request start begins with its own cleanup.
    if (collecting)
        hooks->requestInit();
    else
        hooks->cleanup();
}

void StatmodNeighbourSteps::funcStatsRequestShutdown()
{
    if (ReqbarFuncStatsHandler* funcStats = StatmodCollectors::funcStats())
        funcStats->requestShutdown();
}

void StatmodNeighbourSteps::funcStatsCleanup()
{
    if (ReqbarFuncStatsHandler* funcStats = StatmodCollectors::funcStats())
        funcStats->cleanup();
    else
        KEventHooks::getInstance()->cleanup();
}

void StatmodNeighbourSteps::streamWrappersInit()
{
    ReqbarStreamWrappers::init();
}

void StatmodNeighbourSteps::streamOpsUnwrap()
{
    ReqbarStreamWrappers::unwrapStreamOps();
}

void StatmodNeighbourSteps::collectRequestStart(bool superGlobals, const QByteArray& method)
{
    ReqbarEventHandler* events = StatmodCollectors::events();
    if (!events)
        return;
    if (superGlobals) {
        for (const char* name : {"_SERVER", "_GET", "_REQUEST", "_COOKIE", "_ENV", "_FILES"})
            events->collectSuperGlobalData(name, KReqbar::SAMPLE_START);
    }
    events->collectHttpRawPostData();
    events->collectRequestHeaders();
    if (superGlobals && method == "POST")
        events->collectSuperGlobalData("_POST", KReqbar::SAMPLE_START);
}

void StatmodNeighbourSteps::collectRequestEnd(bool sessionActive)
{
    ReqbarEventHandler* events = StatmodCollectors::events();
    if (!events || !(statistics_globals.reqbar_globals.collect_options & COLLECT_SUPERGLOBALS))
        return;
    if (sessionActive)
        events->collectSuperGlobalData("_SESSION", KReqbar::SAMPLE_END);
    events->collectSuperGlobalData("_COOKIE", KReqbar::SAMPLE_END);
}

void StatmodNeighbourSteps::eventsReset()
{
    if (ReqbarEventHandler* events = StatmodCollectors::events())
        events->reset();
}

void StatmodNeighbourSteps::eventsCookieChanged(const QString& name, const QString& value, bool expired)
{
    ReqbarEventHandler* events = StatmodCollectors::events();
    if (events && KReqbar::instance()->isCollectionEnabled()
        && statistics_globals.reqbar_globals.collect_options != 0)
        events->cookieChanged(name, value, expired);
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
