#include "KDDeploymentManager.h"

#include "AppRule.h"
#include "KDb.h"
#include "KDCommitRetry.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDeplAppStatus.h"
#include "KDeplAppVersion.h"
#include "KDeplLibStatus.h"
#include "KDeploymentInfo.h"
#include "KDeplTask.h"
#include "KDPackageHandler.h"
#include "KException.h"
#include "KGlobals.h"
#include "KovoDbInitData.h"
#include "NCADatabaseConfig.h"
#include "NCANodeStatus.h"
#include "NCAWebApiClient.h"

// --- Application and library information ---------------------------------------------------

namespace
{
QString applicationName(const KDeplAppStatus& status)
{
    const QString name = status.version.app.user_app_name;
    return name.isEmpty() ? status.version.descriptor.package_entry.name : name;
}
} // namespace

void KDDeploymentManager::applicationDefined(KDeplTask& task, KDbConnectionPtr connection)
{
    KDeplAppStatus status;
    status.loadByBaseUrl(connection, task.task_descriptor.base_url);
    if (status.app_status_id < 0) {
        // Nothing stands at that URL: a row for id -1 would only mislead the extensions.
        KLOG(KD_LOG, KDebug::KWARNING) << "applicationDefined: no application at" << task.task_descriptor.base_url;
        return;
    }
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    info.insertApp(status.version.app.app_id, status.version.app.base_url, status.install_path, applicationName(status),
                   QString(), QString());
}

void KDDeploymentManager::applicationUndefined(KDeplTask& task, KDbConnectionPtr)
{
    const int appId = task.task_descriptor.kovo_params.getValue(QStringLiteral("appId")).toInt();
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    info.removeApp(appId);
}

void KDDeploymentManager::insertApplicationInfo(const KDeplAppStatus& status, const QString& webServerPath)
{
    try {
        KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
        info.insertApp(status.version.app.app_id, status.version.app.base_url, status.install_path,
                       applicationName(status), status.version.descriptor.package_entry.version,
                       KGlobals::toNativePath(webServerPath));
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "insertApplicationInfo:" << e.what();
    }
}

void KDDeploymentManager::insertLibraryInfo(const KDeplLibStatus& status)
{
    try {
        KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
        info.insertLib(status);
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << e.what();
    }
}

void KDDeploymentManager::populateDeploymentInfo(KDbConnectionPtr connection)
{
    const QList<KDeplLibStatus> libraries = KDeplLibStatus::getAllByNodeId(connection, _config->getNodeId());
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    for (const KDeplLibStatus& status : libraries)
        info.insertLib(status);
}

bool KDDeploymentManager::updateDefaultVersionLink(KDbConnectionPtr connection, const KDeplLibStatus& status)
{
    QList<KDeplLibStatus> versions =
        KDeplLibStatus::getAllByLibraryId(connection, _config->getNodeId(), status.version.lib.lib_id);
    if (versions.isEmpty())
        return true;
    std::stable_sort(versions.begin(), versions.end(), CompareFunc);
    return doCreateSymLinkForLibStatus(versions.first());
}

void KDDeploymentManager::verifyStableAppVersion(KDbConnectionPtr connection, KDeplAppVersion& version)
{
    if (version.is_stable)
        return;
    const QList<int> holders = KDeplAppVersion::getNodesList(connection, version.app_version_id);
    QStringList ids;
    for (int id : holders)
        ids << QString::number(id);
    KLOG(KD_LOG, KDebug::KDBG1) << "App version is held by nodes" << QStringLiteral("(%1)").arg(ids.join(QStringLiteral(", ")));
    KDbConnectionPtr nca = getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    const std::list<NCANodeStatus> active = NCANodeStatus::getAllActiveNodes(nca);
    if (active.size() > size_t(holders.size()))
        return;
    version.is_stable = true;
    version.updateIsStable(connection);
}

bool KDDeploymentManager::monitorRulesChangedFromPreviousVersion(KDbConnectionPtr connection,
                                                                 const KDeplAppStatus& status)
{
    try {
        KDeplAppStatus previous;
        previous.loadByNextStatus(connection, status.app_status_id);
        if (previous.app_status_id < 0)
            return true;
        return previous.version.descriptor.package_entry.monitor_rules !=
               status.version.descriptor.package_entry.monitor_rules;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KWARNING) << "KDDeploymentManager::monitorRulesChangedFromPreviousVersion:" << e.what();
        return true;
    }
}

void KDDeploymentManager::doUpdateRules(const KDeplAppStatus& status, KDbConnectionPtr connection,
                                        KDPackageHandler& package, unsigned& pageCacheRules, unsigned& monitorRules)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    const bool ignoreFailures = descriptor.kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1");
    try {
        const KovoServerInfo info(_config->getInstallDir(), webServerName());
        const QString address =
            QStringLiteral("%1:%2").arg(info.getUserWebserverIp(), QString::number(info.getUiWebserverPort()));
        NCAWebApiClient client(KD_LOG, address, _config->getWebApiKey(), _config->getConfDir(), _config->getDataDir());
        const qint32 appId = status.version.app.app_id;
        try {
            if (monitorRulesChangedFromPreviousVersion(connection, status))
                monitorRules = unsigned(client.applyMonitorRule(package._monitorRulesFile, appId, true, ignoreFailures));
            else
                monitorRules = 0;
        } catch (const KException& e) {
            KLOG(KD_LOG, KDebug::KERROR) << e.what();
            if (!ignoreFailures)
                throw;
        }
        try {
            if (descriptor.run_once_node_id == _config->getNodeId())
                pageCacheRules =
                    unsigned(client.applyPageCacheRule(package._pageCacheRulesFile, appId, false, ignoreFailures));
        } catch (const KException& e) {
            KLOG(KD_LOG, KDebug::KERROR) << e.what();
            if (!ignoreFailures)
                throw;
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << e.what();
        if (!ignoreFailures)
            throw;
    }
}

void KDDeploymentManager::doRemoveRules(const KDeplAppStatus& status)
{
    if (status.version.descriptor.run_once_node_id != _config->getNodeId())
        return;
    const NCADatabaseConfig settings(KD_LOG, _config->getInstallDir(), _config->getDataDir());
    const bool sqlite = settings.dbType == QLatin1String("SQLITE");
    KovoDbInitData initData(settings, sqlite ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(15000) : QString());
    KDb pool(&initData);
    KDbConnectionPtr connection = pool.getTemporaryConnection();
    const int appId = status.version.app.app_id;
    kdCommitRetry(connection, [&] { AppRule::deleteByAppId(appId, connection); });
}
