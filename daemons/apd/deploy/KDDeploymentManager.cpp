#include "KDDeploymentManager.h"

#include "KDAliasWriter.h"
#include "KDAppIntegrator.h"
#include "KDAppsDetector.h"
#include "KDbConnection.h"
#include "KDCommitRetry.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "KDInstalledFiles.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KException.h"
#include "NCAAuditWriter.h"
#include "VHostConfiguration.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

namespace
{
/// The status write of one row with the retries every updater shares: a
/// transaction of its own unless the caller has one open. Only a
/// transaction of its own is rolled back before the next attempt: the
/// caller's holds earlier writes that a rollback here would silently drop.
template <typename Row>
void writeStatus(Row& row, KDbConnectionPtr connection, const QByteArray& newStatus, const QString& message)
{
    kdCommitRetry(connection, [&] {
        row.status = newStatus;
        row.last_message = message;
        row.updateStatus(connection);
    });
}

void logStatusChange(const QString& name, const char* words, const QByteArray& newStatus, const QString& message)
{
    if (message.isEmpty())
        KLOG(KD_LOG, KDebug::KDBG1) << "Updating" << name << words << newStatus;
    else
        KLOG(KD_LOG, KDebug::KDBG1) << "Updating" << name << words << newStatus << "with the message" << message;
}

} // namespace

namespace kddm
{
/// Why the vhost's name cannot name its folder, stand in the web server's
/// configuration or be carried as the host of its applications' URLs (a
/// line end, a blank, a path separator...); empty when it can. A wildcard
/// name is carried. Such a name must never end up as no host at all, which
/// is the default server's.
QString refusedVhostName(const NCAVhost* vhost)
{
    if (!vhost || vhost->IS_DEFAULT || vhost->NAME.isEmpty())
        return QString();
    QString problem = kdVhostNameProblem(vhost->NAME);
    if (problem.isEmpty()) {
        QUrl probe(QStringLiteral("http://host.invalid/"));
        probe.setHost(kdHostForUrl(vhost->NAME), QUrl::DecodedMode);
        if (!probe.host().isEmpty())
            return QString();
        problem = QStringLiteral("it is not a host name");
    }
    QString shown;
    for (const QChar c : vhost->NAME) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return QStringLiteral("The name \"%1\" of vhost %2 cannot be written into the web server's configuration: %3")
        .arg(shown, QString::number(vhost->ID), problem);
}
} // namespace kddm

KDDeploymentManager* KDDeploymentManager::instance()
{
    static KDDeploymentManager* manager = new KDDeploymentManager;
    return manager;
}

KDDeploymentManager::KDDeploymentManager()
{
    serviceScripts[KOVO_SERVICE_MONITOR] = QStringLiteral("eventd.sh");
    serviceScripts[KOVO_SERVICE_JOBQUEUE] = QStringLiteral("taskd.sh");
    serviceScripts[KOVO_SERVICE_SESSD] = QStringLiteral("sessd.sh");
}

void KDDeploymentManager::initialize(KDConfig* config)
{
    // The installation's writers read the configuration they were made with.
    if (config != _config) {
        _vhostAliases[0].reset();
        _vhostAliases[1].reset();
        if (config)
            _node.configurationChanged();
    }
    _config = config;
    if (!config)
        return;
    serverInfo = KovoServerInfo(config->getInstallDir(), QString());
    NCAAuditWriterIniData audit;
    audit.installDir = config->getInstallDir();
    audit.dataDir = config->getDataDir();
    audit.nodeId = config->getNodeId();
    _auditWriter.reset(new NCAAuditWriter(KD_LOG, audit));
    // Apache serves every application through its alias files in that
    // directory; the other servers keep their configuration elsewhere.
    if (config->getWebServerType() == APACHE && !QFileInfo(config->getAppsDir()).isDir())
        throw KException(QStringLiteral("Cannot find applications directory %1").arg(config->getAppsDir()));
}

// --- Task operations -----------------------------------------------------------------------

namespace
{
/// The road of a task: the package type its descriptor declares. A
/// descriptor no reader takes declares none; it goes to the library road
/// when this node's library row holds its package, so that the refusal ends
/// in the error state of the row that waits for it, else to the
/// application road.
KDPackageDescriptorHandler::PACKAGE_TYPE packageType(const KDeplTask& task, KDbConnectionPtr connection, int nodeId)
{
    const KDeplPackageEntry& package = task.task_descriptor.package_entry;
    // Only the type is needed here: no document of the descriptor is built,
    // and none is kept for the whole operation.
    const KDPackageDescriptorHandler::PACKAGE_TYPE type =
        KDPackageDescriptorHandler::packageTypeOf(package.package_descriptor);
    if (type != KDPackageDescriptorHandler::TYPE_UNKNOWN)
        return type;
    KDeplLibStatus library;
    library.loadByNameAndVersion(connection, nodeId, package.name, package.version);
    return library.lib_status_id >= 1 && library.version.descriptor.package_entry.package_id == package.package_id
               ? KDPackageDescriptorHandler::TYPE_LIBRARY
               : KDPackageDescriptorHandler::TYPE_APPLICATION;
}

[[noreturn]] void notAvailable(const char* operation)
{
    throw KException(QStringLiteral("KDDeploymentManager::%1 is not available in this deployment daemon")
                         .arg(QLatin1String(operation)));
}
} // namespace

void KDDeploymentManager::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task, connection, _config->getNodeId())) {
    case KDPackageDescriptorHandler::TYPE_APPLICATION:
        deployApplication(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        _libraries.deploy(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        _plugins.deploy(task, connection);
        break;
    default:
        notAvailable("deploy");
    }
}

void KDDeploymentManager::redeploy(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = task.task_descriptor.package_entry.name;
    switch (packageType(task, connection, _config->getNodeId())) {
    case KDPackageDescriptorHandler::TYPE_APPLICATION:
        _applications.redeploy(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        if (_libraries.redeployLibraryVersion(task, connection))
            KLOG(KD_LOG, KDebug::KNOTICE) << "Library" << name << "was successfully redeployed";
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        // The deploy step says it succeeded; a plugin without a row here is not redeployed.
        _plugins.redeployPlugin(task, connection);
        break;
    default:
        notAvailable("redeploy");
    }
}

void KDDeploymentManager::upgrade(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task, connection, _config->getNodeId())) {
    case KDPackageDescriptorHandler::TYPE_APPLICATION:
        _applications.upgrade(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager: upgrading plugin" << task.task_descriptor.package_entry.name;
        _plugins.upgradePlugin(task, connection);
        break;
    default:
        throw KException("Unknown package type for UPGRADE");
    }
}

void KDDeploymentManager::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task, connection, _config->getNodeId())) {
    case KDPackageDescriptorHandler::TYPE_APPLICATION:
        _applications.remove(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        _libraries.remove(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        _plugins.remove(task, connection);
        break;
    default:
        notAvailable("remove");
    }
}

void KDDeploymentManager::deleteAppsData(KDbConnectionPtr)
{
    if (!_config)
        notAvailable("deleteAppsData");
    KDInstalledFiles(*_config).deleteAppsData();
}

void KDDeploymentManager::deleteLibsData(KDbConnectionPtr)
{
    if (_config)
        KDInstalledFiles(*_config).deleteLibsData();
}

bool KDDeploymentManager::detectIntegrateableApps(KDbConnectionPtr connection)
{
    try {
        if (!_config)
            throw KException("The deployment manager has no configuration");
        const QList<KDFakeApp> candidates = KDAppsDetector(*_config).scanAppsCandidates(connection);
        if (candidates.isEmpty()) {
            KLOG(KD_LOG, KDebug::KDBG3) << "No apps candidates detected yet..";
            return false;
        }
        const int nodeId = _config->getNodeId();
        QList<KDeplAppStatus> statuses = KDeplAppStatus::getByNodeId(connection, nodeId);
        QSet<QString> found;
        for (const KDFakeApp& candidate : candidates)
            found.insert(candidate.baseUrl);

        // Only suggestions are withdrawn: an application taken under
        // management stays even when its directory was not found.
        QList<KDeplAppStatus> stale;
        for (int i = 0; i < statuses.size();) {
            const KDeplAppStatus& status = statuses.at(i);
            if (status.version.app.is_defined && status.status == KDeplAppStatus::INTEGRATION_CANDIDATE
                && !status.install_path.isEmpty() && !found.contains(status.version.app.base_url)) {
                stale << statuses.takeAt(i);
                continue;
            }
            ++i;
        }
        if (!stale.isEmpty())
            kdCommitRetry(connection, [&] {
                for (KDeplAppStatus& status : stale) {
                    KLOG(KD_LOG, KDebug::KDBG2)
                        << "Removing app candidate" << status.version.app.base_url << "as it no longer exists";
                    status.remove(connection);
                }
            });

        QSet<QString> recorded;
        for (const KDeplAppStatus& status : qAsConst(statuses))
            if (!status.install_path.isEmpty())
                recorded.insert(QDir::toNativeSeparators(QFileInfo(status.install_path).absoluteFilePath()));
        const KDAppIntegrator integrator(nodeId, KD_LOG);
        for (const KDFakeApp& candidate : candidates) {
            if (candidate.baseUrl.contains(QLatin1String("KovoServer"))
                || candidate.baseUrl.contains(QLatin1String("DuduVizaza"))) {
                KLOG(KD_LOG, KDebug::KDBG3) << "Discarding" << candidate.baseUrl;
                continue;
            }
            if (candidate.path.isEmpty() || !QFileInfo(candidate.path).isDir()) {
                KLOG(KD_LOG, KDebug::KDBG2) << candidate.path << "doesn't exist as docroot. Discarding..";
                continue;
            }
            if (candidate.host.isEmpty())
                continue;
            const QString path = QDir::toNativeSeparators(QFileInfo(candidate.path).absoluteFilePath());
            if (recorded.contains(path))
                continue;
            kdCommitRetry(connection, [&] {
                integrator.createCandidateApp(connection, candidate.baseUrl, candidate.name, QStringLiteral("1.0.0"),
                                              path, candidate.vhost);
            });
        }
        return true;
    } catch (const KException& e) {
        // The writes rolled back what they began; a transaction still open
        // is the caller's.
        const QString message = QString::fromUtf8(e.what());
        if (!message.contains(QLatin1String("duplicate"), Qt::CaseInsensitive))
            KLOG(KD_LOG, KDebug::KERROR) << "KDDeploymentManager::detectIntegrateableApps:" << message;
        return true;
    }
}

// --- Status updaters -----------------------------------------------------------------------

void KDDeploymentManager::updateAppStatus(KDeplAppStatus& status, KDbConnectionPtr connection,
                                          const QByteArray& newStatus, const QString& message)
{
    logStatusChange(status.version.app.getBaseUrl(), "status to", newStatus, message);
    writeStatus(status, connection, newStatus, message);
}

void KDDeploymentManager::updateLibStatus(KDeplLibStatus& status, KDbConnectionPtr connection,
                                          const QByteArray& newStatus, const QString& message)
{
    logStatusChange(status.version.name, message.isEmpty() ? "library status to" : "status to", newStatus, message);
    writeStatus(status, connection, newStatus, message);
}

void KDDeploymentManager::updatePluginStatus(KDeplPluginStatus& status, KDbConnectionPtr connection,
                                             const QByteArray& newStatus, const QString& message)
{
    logStatusChange(status.version.name, "plugin status to", newStatus, message);
    writeStatus(status, connection, newStatus, message);
}

// --- URLs ----------------------------------------------------------------------------------

QUrl KDDeploymentManager::parseUrl(const QString& url)
{
    QString parsable = kdParsableUrl(url);
    parsable.replace(KD_DEFAULT_SERVER, KD_DEFAULT_SERVER_URL_HOST);
    return QUrl(parsable, QUrl::TolerantMode);
}

QString KDDeploymentManager::urlText(const QUrl& url)
{
    if (url.host() != KD_DEFAULT_SERVER_URL_HOST)
        return url.toString().replace(kdHostForUrl(QStringLiteral("*")), QStringLiteral("*"));
    QString text = url.toString();
    return text.replace(text.indexOf(KD_DEFAULT_SERVER_URL_HOST), KD_DEFAULT_SERVER_URL_HOST.size(), KD_DEFAULT_SERVER);
}

bool KDDeploymentManager::isDefaultServer(const QUrl& url)
{
    return kdHostIsDefault(url.host());
}

QString KDDeploymentManager::configSubDir(const QUrl& url)
{
    // The alias writers' own rule, so that both name a URL's directory alike.
    return VHostConfiguration::url2SubDir(url);
}

QString KDDeploymentManager::pathFromUrl(const QString& url)
{
    const QUrl parsed = parseUrl(url);
    // The directory the alias writer keeps the application's configuration in.
    return configSubDir(parsed) + parsed.path(QUrl::FullyDecoded);
}

QUrl KDDeploymentManager::adjustUrlToVhost(const QString& url, QSharedPointer<NCAVhost> vhost) const
{
    QUrl parsed = parseUrl(url);
    if (!vhost)
        return parsed;
    parsed.setScheme(vhost->IS_SSL ? QStringLiteral("https") : QStringLiteral("http"));
    parsed.setPort(vhost->bindings.isEmpty() ? -1 : vhost->bindings.first().PORT);
    const QString refusal = kddm::refusedVhostName(vhost.data());
    if (!refusal.isEmpty())
        throw KException(refusal);
    parsed.setHost(vhost->IS_DEFAULT ? KD_DEFAULT_SERVER_URL_HOST : kdHostForUrl(vhost->NAME), QUrl::DecodedMode);
    return parsed;
}

QString packageNameToDirName(const QString& name)
{
    QString directory = name;
    return directory.replace(QLatin1Char(' '), QLatin1Char('_'));
}

bool CompareFunc(const KDeplLibStatus& first, const KDeplLibStatus& second)
{
    return !kdVersionCompare(first.version.version, second.version.version);
}
