#include "StatmodNeighbourSteps.h"

#include "KEventHooks.h"
#include "KReqbar.h"
#include "StatisticsGlobals.h"

void StatmodNeighbourSteps::hooksSaveOrigHandlers()
{
    KEventHooks::getInstance()->saveOrigHandlers(STATS_LOG);
}

void StatmodNeighbourSteps::hooksHookExecute()
{
}

void StatmodNeighbourSteps::hooksUnhookExecute()
{
    KEventHooks::getInstance()->unHookKovoExecute(STATS_LOG);
}

void StatmodNeighbourSteps::hooksRequestShutdown()
{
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
}

void StatmodNeighbourSteps::funcStatsRequestShutdown()
{
}

void StatmodNeighbourSteps::funcStatsCleanup()
{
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
}

void StatmodNeighbourSteps::standaloneUpdateTokens()
{
}

void StatmodNeighbourSteps::standaloneCleanupDatabase()
{
}
