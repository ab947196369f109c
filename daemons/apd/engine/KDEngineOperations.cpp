#include "KDEngineOperations.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDInstalledFiles.h"
#include "KException.h"

void KDEngineOperations::notAvailable(const QString& operation)
{
    throw KException(QStringLiteral("%1 is not available in this deployment daemon").arg(operation));
}

void KDEngineOperations::deploy(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::deploy"));
}

void KDEngineOperations::redeploy(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::redeploy"));
}

void KDEngineOperations::upgrade(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::upgrade"));
}

void KDEngineOperations::remove(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::remove"));
}

void KDEngineOperations::rollback(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::rollback"));
}

void KDEngineOperations::enablePlugin(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::enablePlugin"));
}

void KDEngineOperations::disablePlugin(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::disablePlugin"));
}

void KDEngineOperations::integrateApp(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::integrateApp"));
}

void KDEngineOperations::downloadFile(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::downloadFile"));
}

void KDEngineOperations::cancelDownloadFile(KDeplTask&, KDbConnectionPtr)
{
    notAvailable(QStringLiteral("KDDeploymentManager::cancelDownloadFile"));
}

void KDEngineOperations::deleteAppsData(KDbConnectionPtr)
{
    const KDConfig* config = KDDeploymentManager::instance()->config();
    if (!config)
        notAvailable(QStringLiteral("KDDeploymentManager::deleteAppsData"));
    KDInstalledFiles(*config).deleteAppsData();
}

bool KDEngineOperations::defaultLibVersionUpdated(KDbConnectionPtr, int)
{
    notAvailable(QStringLiteral("KDDeploymentManager::defaultLibVersionUpdated"));
}

void KDEngineOperations::deployDefaultLibraries(KDbConnectionPtr)
{
    static bool told = false;
    if (!told)
        KLOG(KD_LOG, KDebug::KNOTICE) << "Library deployment is not available: the default libraries stay undeployed";
    told = true;
}

void KDEngineOperations::deployDefaultPlugins(KDbConnectionPtr)
{
    static bool told = false;
    if (!told)
        KLOG(KD_LOG, KDebug::KNOTICE) << "Plugin deployment is not available: the default plugins stay undeployed";
    told = true;
}

void KDEngineOperations::updateDownloadData(KDbConnectionPtr) {}

void KDEngineOperations::deleteLibsData(KDbConnectionPtr)
{
    if (const KDConfig* config = KDDeploymentManager::instance()->config())
        KDInstalledFiles(*config).deleteLibsData();
}
