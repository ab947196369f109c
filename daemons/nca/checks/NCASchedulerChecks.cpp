#include "NCASchedulerChecks.h"

#include "KCheckDamonStatus.h"
#include "KCheckDirectivesTask.h"
#include "KCheckExtensionsTask.h"
#include "KCheckIsWebServerAliveTask.h"
#include "KCheckJBStatus.h"
#include "KCheckReqbarTask.h"
#include "NCACheckFileContent.h"
#include "NCACheckVHostsTask.h"
#include "NCACreateSQliteDbActionTask.h"
#include "NCAExecuteNotificationActionTask.h"
#include "NCASchedulerThread.h"

QList<KScheduledTaskInterface*> NCASchedulerChecks::create(NCASchedulerThread& scheduler)
{
    QList<KScheduledTaskInterface*> checks;
    checks << new KCheckReqbarTask;
    checks << new KCheckDirectivesTask;
    checks << new KCheckExtensionsTask;
    checks << new KCheckDamonStatus;
    checks << new KCheckJBStatus;
    checks << new KCheckIsWebServerAliveTask;
    checks << new NCACheckVHostsTask;
    checks << new NCAExecuteNotificationActionTask;
    if (scheduler.isSqlitePool())
        checks << new NCACreateSQliteDbActionTask(&scheduler.config._serverInfo);
    checks << new NCACheckFileContent;
    return checks;
}
