/*
 * Carries out the deployment tasks of one node: it deploys applications itself and hands library,
 * plugin, upgrade, removal and download work to an exchangeable operations object. An application
 * deploy passes one status row and one unpacked package through upload, staging and activation;
 * each stage writes its state first and its error state before it passes a KException on.
 * Activation changes the web server through alias writers and links, and queues tasks for the node
 * agent when a document root must change or a restart is due. Hook scripts run between the steps
 * with an environment built from the row, the task descriptor and the package. Most methods read
 * the stored configuration unchecked, so initialising comes before the tasks.
 */
#include "KDDeploymentManager.h"

#include "AppRule.h"
#include "KDCommitRetry.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDAliasWriter.h"
#include "KDAppIntegrator.h"
#include "KDAppsDetector.h"
#include "KDVHostAliasWriter.h"
#include "VHostConfiguration.h"
#include "KDDirMover.h"
#include "KDNotifier.h"
#include "KStatusReporter.h"
#include "KDEngineOperations.h"
#include "KDCmdExecutor.h"
#include "KDScriptsExecutor.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KDPackageHandler.h"
#include "KDeplAppVersion.h"
#include "KDeplTask.h"
#include "KDeploymentInfo.h"
#include "KDb.h"
#include "KSafeSqlQuery.h"
#include "KovoDbInitData.h"
#include "NCADatabaseConfig.h"
#include "NCANodeStatus.h"
#include "NCAWebApiClient.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"
#include "KException.h"
#include "KGlobals.h"
#include "KJSONRoot.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"
#include "NCATaskInserter.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Also the limit for the rm, ln and unlink programs run below.
const int kServiceScriptSeconds = 120;
const int kDocrootWaitSeconds = 60;
const int kMonitorRulesWaitSeconds = 30;

// Requests to the node agent, by the agent's task numbers.
const int kTaskRestartServer = 0;
const int kTaskMonitorRulesUpdated = 20;
const int kTaskRestartWebServer = 38;
const int kTaskModifyVhostDocroot = 53;
const int kTaskRestoreVhostDocroot = 55;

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

/// Why the vhost's name cannot stand as the host of its applications' URLs
/// (a line end, a blank...); empty when it can. Such a name must never end
/// up as no host at all, which is the default server's.
QString refusedVhostName(const NCAVhost* vhost)
{
    if (!vhost || vhost->IS_DEFAULT || vhost->NAME.isEmpty())
        return QString();
    // QUrl is the judge: setHost clears the host when it cannot accept the name, so an empty host
    // afterwards means refusal. The name shop.test survives and the function returns the empty
    // string.
    QUrl probe(QStringLiteral("http://host.invalid/"));
    probe.setHost(vhost->NAME, QUrl::DecodedMode);
    if (!probe.host().isEmpty())
        return QString();
    // Control characters are spelled out so that the message stays on one line: a line feed in the
    // name shows as \x0a.
    QString shown;
    for (const QChar c : vhost->NAME) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return QStringLiteral("The name \"%1\" of vhost %2 is not a host name and cannot be written into the web "
                          "server's configuration")
        .arg(shown, QString::number(vhost->ID));
}
} // namespace

KDDeploymentManager* KDDeploymentManager::instance()
{
    // Created on first use, and once even when several threads ask together. The object is never
    // deleted, so code that runs late in the process's exit can still reach it.
    static KDDeploymentManager* manager = new KDDeploymentManager;
    return manager;
}

KDDeploymentManager::KDDeploymentManager() : _operations(new KDEngineOperations)
{
    // startService and stopService pick the script by service type from this table;
    // runServiceScript expects it in the installation's bin directory.
    serviceScripts[KOVO_SERVICE_MONITOR] = QStringLiteral("eventd.sh");
    serviceScripts[KOVO_SERVICE_JOBQUEUE] = QStringLiteral("taskd.sh");
    serviceScripts[KOVO_SERVICE_SESSD] = QStringLiteral("sessd.sh");
}

void KDDeploymentManager::initialize(KDConfig* config)
{
    // The installation's writers read the configuration they were made with.
    if (config != _config) {
        // Index 0 is the Apache writer, index 1 the nginx one; aliasWriter makes them again on
        // demand. The comparison is by pointer, so a second call with the same object keeps them.
        _vhostAliases[0].reset();
        _vhostAliases[1].reset();
    }
    // A null configuration is stored as well and ends the setup here; the server information and
    // the audit writer then keep what an earlier call gave them.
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

void KDDeploymentManager::setOperations(std::unique_ptr<KDEngineOperations> operations)
{
    // A null argument brings back the default operations, so the forwarding methods can use
    // _operations without a check.
    _operations = operations ? std::move(operations) : std::unique_ptr<KDEngineOperations>(new KDEngineOperations);
}

// --- Task operations -----------------------------------------------------------------------

void KDDeploymentManager::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
    // Only the type is needed here: no document of the descriptor is built,
    // and none is kept for the whole deployment.
    if (KDPackageDescriptorHandler::packageTypeOf(task.task_descriptor.package_entry.package_descriptor) ==
        KDPackageDescriptorHandler::TYPE_APPLICATION)
        deployApplication(task, connection);
    else
        _operations->deploy(task, connection);
}

void KDDeploymentManager::redeploy(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->redeploy(task, connection);
}

void KDDeploymentManager::upgrade(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->upgrade(task, connection);
}

void KDDeploymentManager::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->remove(task, connection);
}

void KDDeploymentManager::rollback(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->rollback(task, connection);
}

void KDDeploymentManager::enablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->enablePlugin(task, connection);
}

void KDDeploymentManager::disablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->disablePlugin(task, connection);
}

void KDDeploymentManager::integrateApp(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->integrateApp(task, connection);
}

bool KDDeploymentManager::detectIntegrateableApps(KDbConnectionPtr connection)
{
    try {
        if (!_config)
            throw KException("The deployment manager has no configuration");
        // False is returned only for a scan that found nothing; a finished pass and a caught
        // KException both return true.
        const QList<KDFakeApp> candidates = KDAppsDetector(*_config).scanAppsCandidates(connection);
        if (candidates.isEmpty()) {
            KLOG(KD_LOG, KDebug::KDBG3) << "No apps candidates detected yet..";
            return false;
        }
        const int nodeId = _config->getNodeId();
        QList<KDeplAppStatus> statuses = KDeplAppStatus::getByNodeId(connection, nodeId);
        // The base URL ties a stored suggestion to a scanned directory: a suggestion whose URL is
        // not in this set has lost its candidate.
        QSet<QString> found;
        for (const KDFakeApp& candidate : candidates)
            found.insert(candidate.baseUrl);

        // Only suggestions are withdrawn: an application taken under
        // management stays even when its directory was not found.
        QList<KDeplAppStatus> stale;
        // Stale rows move to their own list before the transaction starts, so a retried commit
        // goes over the same full list again. takeAt shifts the next row to index i, which is why
        // i grows only for rows that stay.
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

        // By now the list holds the managed applications and the suggestions that are still valid.
        // Both block a new suggestion for the same directory, compared as absolute paths so that a
        // relative spelling matches too.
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
            // Each candidate has a retry step of its own, so a busy database repeats one insert
            // and not the whole list.
            kdCommitRetry(connection, [&] {
                integrator.createCandidateApp(connection, candidate.baseUrl, candidate.name, QStringLiteral("1.0.0"),
                                              path, candidate.vhost);
            });
        }
        return true;
    } catch (const KException& e) {
        if (connection && connection->isInTransaction())
            connection->rollback();
        const QString message = QString::fromUtf8(e.what());
        // A duplicate means that the row is there already and is not logged; the candidates after
        // it are still skipped in this pass.
        if (!message.contains(QLatin1String("duplicate"), Qt::CaseInsensitive))
            KLOG(KD_LOG, KDebug::KERROR) << "KDDeploymentManager::detectIntegrateableApps:" << message;
        return true;
    }
}

void KDDeploymentManager::downloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->downloadFile(task, connection);
}

void KDDeploymentManager::cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->cancelDownloadFile(task, connection);
}

void KDDeploymentManager::deleteAppsData(KDbConnectionPtr connection)
{
    _operations->deleteAppsData(connection);
}

bool KDDeploymentManager::defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId)
{
    return _operations->defaultLibVersionUpdated(connection, libVersionId);
}

void KDDeploymentManager::deployDefaultLibraries(KDbConnectionPtr connection)
{
    _operations->deployDefaultLibraries(connection);
}

void KDDeploymentManager::deployDefaultPlugins(KDbConnectionPtr connection)
{
    _operations->deployDefaultPlugins(connection);
}

void KDDeploymentManager::updateDownloadData(KDbConnectionPtr connection)
{
    _operations->updateDownloadData(connection);
}

void KDDeploymentManager::deleteLibsData(KDbConnectionPtr connection)
{
    _operations->deleteLibsData(connection);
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
    QString parsable = url;
    // QUrl would not accept the default server's marker as a host, so a plain host name stands in
    // for it while the URL is parsed. urlText makes the reverse swap.
    parsable.replace(KD_DEFAULT_SERVER, KD_DEFAULT_SERVER_URL_HOST);
    return QUrl(parsable, QUrl::TolerantMode);
}

QString KDDeploymentManager::urlText(const QUrl& url)
{
    if (url.host() != KD_DEFAULT_SERVER_URL_HOST)
        return url.toString();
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
    // For a URL with the path /shop the result is the vhost's sub directory followed by /shop,
    // which doStage puts below the applications directory. The path is decoded fully: %20 becomes
    // a blank in the directory name.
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
    // Port -1 tells QUrl that the URL names no port.
    parsed.setPort(vhost->bindings.isEmpty() ? -1 : vhost->bindings.first().PORT);
    // Has to come before setHost, which would leave such a URL without a host.
    const QString refusal = refusedVhostName(vhost.data());
    if (!refusal.isEmpty())
        throw KException(refusal);
    parsed.setHost(vhost->IS_DEFAULT ? KD_DEFAULT_SERVER_URL_HOST : vhost->NAME, QUrl::DecodedMode);
    return parsed;
}

QString packageNameToDirName(const QString& name)
{
    // Blanks become underscores and other characters stay: "My Shop 2" gives My_Shop_2.
    QString directory = name;
    return directory.replace(QLatin1Char(' '), QLatin1Char('_'));
}

bool CompareFunc(const KDeplLibStatus& first, const KDeplLibStatus& second)
{
    return !kdVersionCompare(first.version.version, second.version.version);
}

// --- Requests to the node agent ------------------------------------------------------------

bool KDDeploymentManager::queueNodeTask(KDbConnectionPtr connection, int taskType, const QByteArray& extraData,
                                        int waitSeconds)
{
    // The result is true when the wait ran out, so true is the bad outcome for the caller.
    NCATaskInserter inserter(KD_LOG);
    inserter.setTaskType(taskType);
    // Without a configuration, node 0 and the root kept in serverInfo stand in.
    inserter.setNodeId(_config ? _config->getNodeId() : 0);
    inserter.setExtraData(extraData);
    // A single server keeps the agent's queue in its own nca.db; a cluster
    // shares one schema, reached through the deployment connection.
    if (!connection || connection->isSQlite())
        inserter.insert(true, waitSeconds, _config ? _config->getInstallDir() : serverInfo.getRoot());
    else
        inserter.insert(connection, true, waitSeconds);
    return inserter.isTimeoutOccured();
}

void KDDeploymentManager::doRestartWebserver(KDbConnectionPtr connection, bool, bool follow)
{
    // The wait limit is the configured one, or 60 seconds without a configuration. The second
    // parameter has no name and no effect here.
    const int timeout = _config ? _config->getWebServerRestartTimeout() : 60;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestartWebserver() Restarting the web server";
    bool stillQueued = queueNodeTask(connection, kTaskRestartWebServer, QByteArray(), timeout);
    // The second request is queued after the wait for the first and has the same limit again, so
    // the call can last up to twice the timeout.
    if (follow) {
        KJSONRoot root(KJSONElement::Array);
        KJSONElement array = root.toElement();
        array.arrayAppend(1);
        stillQueued = queueNodeTask(connection, kTaskRestartServer, array.format(true).toLocal8Bit(), timeout);
    }
    if (stillQueued)
        throw KException(QStringLiteral("Could not restart the web server within %1 seconds").arg(timeout));
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestartWebserver() Restarted the web server succesfully";
}

void KDDeploymentManager::doModifyVhostDocroot(KDbConnectionPtr connection, QSharedPointer<NCAVhost> vhost,
                                               const QString& docroot, const QString& realDocroot)
{
    // The task's data is a JSON array with one object. In FPM mode doModifyApacheConf passes the
    // link below dr as docroot and the application's directory as the real one; otherwise both are
    // the same. Without a vhost the id is -1.
    const int vhostId = vhost ? vhost->ID : -1;
    KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doModifyVhostDocroot() of vhost" << vhostId << "with docroot"
                                << docroot;
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    KJSONElement item = KJSONElement::createObject(QString());
    item.append(QStringLiteral("vhostId"), vhostId);
    item.append(QStringLiteral("docroot"), KGlobals::toNativePath(docroot));
    item.append(QStringLiteral("real_docroot"), KGlobals::toNativePath(realDocroot));
    array.arrayAppend(item);
    queueNodeTask(connection, kTaskModifyVhostDocroot, array.format(true).toLocal8Bit(), kDocrootWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doModifyVhostDocroot() succesfull";
}

void KDDeploymentManager::doRestoreVhostDocroot(KDbConnectionPtr connection, int vhostId, bool)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doRestoreVhostDocroot() of vhost" << vhostId;
    // The same shape as in doModifyVhostDocroot, but the object holds nothing beyond the vhost's
    // id.
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    KJSONElement item = KJSONElement::createObject(QString());
    item.append(QStringLiteral("vhostId"), vhostId);
    array.arrayAppend(item);
    queueNodeTask(connection, kTaskRestoreVhostDocroot, array.format(true).toLocal8Bit(), kDocrootWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestoreVhostDocroot() succesfull";
}

void KDDeploymentManager::doNotifyNCAMonitorRulesUpdated(KDbConnectionPtr connection, int appId)
{
    if (cliMode) {
        KLOG(KD_LOG, KDebug::KDBG2) << "CLI mode: Not notiying nca.db";
        return;
    }
    KLOG(KD_LOG, KDebug::KDBG1) << "Inserting task to NCA of type nca::MonitorRulesUpdated, for appId" << appId;
    // Unlike the docroot tasks, the data is a plain object and not an array: application 12 is
    // sent as app-id 12.
    KJSONRoot root(KJSONElement::Object);
    root.toElement().append(QStringLiteral("app-id"), appId);
    queueNodeTask(connection, kTaskMonitorRulesUpdated, root.toElement().format(true).toLocal8Bit(),
                  kMonitorRulesWaitSeconds);
    KLOG(KD_LOG, KDebug::KDBG1) << "Inserting task to NCA of type nca::MonitorRulesUpdated...done";
}

// --- Default libraries and plugins ---------------------------------------------------------

namespace
{
// The packages every installation ships, in the order they are deployed.
const char* const kDefaultLibraries[] = {
    "Portico-1.12.kpk", "Portico-2.4.kpk", "Lattice-3.1.kpk", "MidrangeToolkit-1.9.kpk", "KovoSDK-9.1.kpk",
};
// File names only: getDefaultPluginsKpks joins them to the plugins directory and takes the count
// from the array, so a new entry needs no other change.
const char* const kDefaultPlugins[] = {
    "portico1.zip", "portico2.zip", "lattice.zip",  "pressbook.zip", "sitecraft.zip", "nodal.zip",   "shopwise.zip",
    "cartel.zip",   "storefront.zip", "apiforge.zip", "restline.zip", "packages.zip", "xmltoolkit.zip",
    "cloud1.zip",   "cloud2.zip",   "cloud3.zip",   "cloud4.zip",    "cloud5.zip",
};

QStringList listIn(const QString& directory, const char* const* names, size_t count)
{
    QStringList paths;
    for (size_t i = 0; i < count; ++i)
        paths << directory + QLatin1Char('/') + QLatin1String(names[i]);
    return paths;
}
} // namespace

QString KDDeploymentManager::librariesDir() const
{
    // The libraries lie beside the applications directory: with applications in /srv/k/apps this
    // is /srv/k/libraries. pluginsDir follows the same rule.
    const QString apps = _config ? _config->getAppsDir() : QString();
    return QFileInfo(apps + QStringLiteral("/../libraries")).absoluteFilePath();
}

QString KDDeploymentManager::pluginsDir() const
{
    const QString apps = _config ? _config->getAppsDir() : QString();
    return QFileInfo(apps + QStringLiteral("/../plugins")).absoluteFilePath();
}

QStringList KDDeploymentManager::getDefaultLibrariesKps() const
{
    return listIn(librariesDir(), kDefaultLibraries, sizeof(kDefaultLibraries) / sizeof(kDefaultLibraries[0]));
}

QStringList KDDeploymentManager::getDefaultPluginsKpks() const
{
    return listIn(pluginsDir(), kDefaultPlugins, sizeof(kDefaultPlugins) / sizeof(kDefaultPlugins[0]));
}

void KDDeploymentManager::moveDefaultLibrariesKpks()
{
    for (const QString& path : getDefaultLibrariesKps()) {
        // If a .bak copy is there from an earlier call, it is kept and the package at the path is
        // deleted; otherwise the package is renamed to .bak. A package that is missing is no
        // error.
        const QString aside = QStringLiteral("%1.bak").arg(path);
        if (QFileInfo::exists(aside)) {
            QFile::remove(path);
        } else if (QFileInfo::exists(path)) {
            // rename(2) itself, for the system's reason when it fails.
            if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
                KLOG(KD_LOG, KDebug::KWARNING) << "Cannot rename" << path << "to" << aside << std::strerror(errno);
        }
    }
}

void KDDeploymentManager::moveDefaultPluginsKpks()
{
    for (const QString& path : getDefaultPluginsKpks()) {
        // The same rule as for the libraries, without a check that the package exists:
        // QFile::rename simply returns false for a missing source.
        const QString aside = path + QStringLiteral(".bak");
        if (QFileInfo::exists(aside))
            QFile::remove(path);
        else
            QFile::rename(path, aside);
    }
}

void KDDeploymentManager::restoreDefaultLibrariesKpks()
{
    // QFile::rename never replaces a file that is already at the path.
    for (const QString& path : getDefaultLibrariesKps())
        QFile::rename(QStringLiteral("%1.bak").arg(path), path);
}

void KDDeploymentManager::restoreDefaultPluginsKpks()
{
    for (const QString& path : getDefaultPluginsKpks())
        QFile::rename(path + QStringLiteral(".bak"), path);
}

// --- Sibling services ----------------------------------------------------------------------

void KDDeploymentManager::startService(KOVO_SERVICE_TYPE type)
{
    // Enabling comes before starting, and stopService takes the reverse order. The enable and
    // disable steps are empty here, so the effect is one script run with start or stop.
    const QString script = serviceScripts[type];
    doEnableService(script);
    doStartService(script);
}

void KDDeploymentManager::stopService(KOVO_SERVICE_TYPE type)
{
    const QString script = serviceScripts[type];
    doStopService(script);
    doDisableService(script);
}

void KDDeploymentManager::doStartService(const QString& script)
{
    runServiceScript(script, "start", "KDDeploymentManager::doStartService cannot start");
}

void KDDeploymentManager::doStopService(const QString& script)
{
    runServiceScript(script, "stop", "KDDeploymentManager::doStopService cannot restart");
}

void KDDeploymentManager::doEnableService(const QString&) {}

void KDDeploymentManager::doDisableService(const QString&) {}

void KDDeploymentManager::runServiceScript(const QString& script, const char* command, const char* failure)
{
    // A failure is only logged: neither a non-zero exit code nor a KException from the run reaches
    // the caller, so a return says nothing about success.
    const QString installDir = _config ? _config->getInstallDir() : serverInfo.getRoot();
    const QString path = installDir + QStringLiteral("/bin/") + script;
    QByteArray output;
    QByteArray errors;
    try {
        if (KGlobals::execute(path, {QLatin1String(command)}, output, errors, KD_LOG, kServiceScriptSeconds) == 0)
            return;
    } catch (const KException& e) {
        // Not started, timed out or crashed: the reason is the error text.
        if (errors.isEmpty())
            errors = QByteArray(e.what());
    }
    KLOG(KD_LOG, KDebug::KERROR) << failure << script << "." << QString::fromLocal8Bit(errors).trimmed();
}

// --- System programs -----------------------------------------------------------------------

// --- Hook scripts --------------------------------------------------------------------------

namespace
{
const QString kEnvironmentFile = QStringLiteral("/apd/Environment");

/// Package variables that would change which programs or libraries the
/// script's process loads, or which PHP configuration it reads.
bool isRefusedPackageVariable(const QString& name)
{
    // LD_ is matched as a prefix, the other two as whole names: LD_PRELOAD and PATH are refused,
    // MY_PATH and PATH_INFO pass.
    return name.startsWith(QLatin1String("LD_")) || name == QLatin1String("PHPRC") || name == QLatin1String("PATH");
}
} // namespace

void createEnvironmentFile(const KDHookEnvironment& environment, const QString& tempDir)
{
    // Writes one export line per variable, in the order of the list; a file from an earlier hook
    // is emptied first.
    const QByteArray path = QFile::encodeName(tempDir + kEnvironmentFile);
    // It holds parameter values, passwords among them: the daemon's user
    // only, from the moment it exists.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A link at the path makes open fail because of O_NOFOLLOW, and then no file is written. The
    // mode given to open counts only for a new file, so fchmod brings one that was there before to
    // 0600 as well.
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    QFile file;
    // Once opened, QFile owns the descriptor and close() releases it; in the other branch it was
    // not taken over and is closed by hand.
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        for (const auto& pair : environment)
            file.write(QStringLiteral("export %1=%2\n").arg(pair.first, pair.second).toLocal8Bit());
        file.close();
    } else {
        ::close(fd);
    }
}

QString KDDeploymentManager::webServerName() const
{
    // Everything but IIS and nginx is called Apache, a missing configuration included.
    switch (_config ? _config->getWebServerType() : APACHE) {
    case IIS:
        return QStringLiteral("iis");
    case NGINX:
        return QStringLiteral("nginx");
    default:
        return QStringLiteral("apache");
    }
}

void KDDeploymentManager::appendCommonEnvironment(KDHookEnvironment& environment,
                                                  const KDeplTaskDescriptor& descriptor) const
{
    const KDWebServerType type = _config->getWebServerType();
    // The flag is 1 on the node that the descriptor names for run-once work and 0 elsewhere, so a
    // hook can do shared work, such as a schema change, on one node.
    environment << qMakePair(QStringLiteral("KS_RUN_ONCE_NODE"),
                             QString::fromLatin1(descriptor.run_once_node_id == _config->getNodeId() ? "1" : "0"));
    // nginx is named as itself; there is no version of it worth telling.
    const char* name = type == APACHE ? "APACHE" : type == NGINX ? "NGINX" : "IIS";
    // Fixed texts per server type; the running server is not asked.
    const char* version = type == APACHE ? "2.2" : type == NGINX ? "1" : "7";
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_TYPE"), QString::fromLatin1(name));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_VERSION"), QString::fromLatin1(version));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_UID"), QString::number(uint(_config->getHttpdUid())));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_GID"), QString::number(uint(_config->getHttpdGid())));
}

void KDDeploymentManager::appendParameters(KDHookEnvironment& environment,
                                           const KDeplTaskDescriptor& descriptor) const
{
    // A parameter db_host reaches the script as KS_DB_HOST. The prefix also keeps parameters away
    // from names such as PATH.
    for (auto it = descriptor.user_params.begin(); it != descriptor.user_params.end(); ++it)
        environment << qMakePair(QStringLiteral("KS_") + it.key().toUpper(), it.value());
}

void KDDeploymentManager::finishEnvironment(const KDHookEnvironment& environment) const
{
    // Both prepare methods call this last, since the file is a copy of the finished list.
    if (_config->getCreateEnvFile())
        createEnvironmentFile(environment, _config->getTempDir());
}

namespace
{
void appendPackageVariables(KDHookEnvironment& environment, const KDPackageHandler& package)
{
    // A refused variable is dropped with a warning and the hook still runs; the others keep their
    // own names, without the KS_ prefix.
    for (const auto& variable : package._envVars) {
        if (isRefusedPackageVariable(variable.first)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Package variable" << variable.first
                                           << "is refused: it would change what the hook script loads";
            continue;
        }
        environment << variable;
    }
}
} // namespace

KDHookEnvironment KDDeploymentManager::doPrepareEnvironment(KDeplAppStatus& status, KDPackageHandler& package,
                                                            KDbConnectionPtr connection)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KDHookEnvironment environment;
    appendCommonEnvironment(environment, descriptor);
    environment << qMakePair(QStringLiteral("KS_APPLICATION_BASE_DIR"), status.install_path);
    environment << qMakePair(QStringLiteral("KS_CURRENT_APP_VERSION"), package.getApplicationVersion());
    environment << qMakePair(QStringLiteral("KS_BASE_URL"), descriptor.base_url);
    environment << qMakePair(QStringLiteral("KS_APPLICATION_ID"), QString::number(status.version.app.app_id));
    // The previous version is the row whose next_status points at this one, a link that
    // deactivateAppForUpgrade sets. A first deployment has none: the id stays below 0 and the two
    // variables are missing rather than empty.
    KDeplAppStatus previous;
    previous.loadByNextStatus(connection, status.app_status_id);
    if (previous.app_status_id >= 0) {
        environment << qMakePair(QStringLiteral("KS_PREVIOUS_APP_VERSION"),
                                 previous.version.descriptor.package_entry.version);
        environment << qMakePair(QStringLiteral("KS_PREVIOUS_APPLICATION_BASE_DIR"), previous.install_path);
    }
    appendParameters(environment, descriptor);
    // The loader searches from left to right, so the PHP libraries' directory goes before what the
    // daemon inherited. Without an inherited value no colon is added, because an empty entry would
    // mean the current directory.
    QString libraryPath = serverInfo.getPHPLibsDir(QString());
    const QByteArray inherited = qgetenv("LD_LIBRARY_PATH");
    if (!inherited.isEmpty())
        libraryPath += QLatin1Char(':') + QString::fromLocal8Bit(inherited);
    environment << qMakePair(QStringLiteral("LD_LIBRARY_PATH"), libraryPath);
    // Appended after the library path, yet unable to replace it, since names that begin with LD_
    // are refused.
    appendPackageVariables(environment, package);
    finishEnvironment(environment);
    return environment;
}

KDHookEnvironment KDDeploymentManager::doPrepareLibraryEnvironment(KDeplLibStatus& status, KDPackageHandler& package,
                                                                   KDbConnectionPtr)
{
    // The library counterpart of doPrepareEnvironment has no base URL, no previous version and no
    // library path, and so needs nothing from the connection.
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KDHookEnvironment environment;
    appendCommonEnvironment(environment, descriptor);
    environment << qMakePair(QStringLiteral("KS_LIB_DIR"), status.install_path);
    environment << qMakePair(QStringLiteral("KS_CURRENT_LIB_VERSION"), package.getApplicationVersion());
    environment << qMakePair(QStringLiteral("KS_LIB_ID"), QString::number(status.version.lib.lib_id));
    appendParameters(environment, descriptor);
    appendPackageVariables(environment, package);
    finishEnvironment(environment);
    return environment;
}

bool KDDeploymentManager::runHook(const QString& scriptName, const KDHookEnvironment& environment,
                                  const QString& scriptsDir, const KDeplTaskDescriptor& descriptor)
{
    // The script of this name is run from the server's hook directory first and from the package
    // second. The result is true when nothing failed, a missing script included, and false for a
    // tolerated failure; other failures throw.
    std::unique_ptr<KDScriptsExecutor> runner =
        hookRunnerFactory ? hookRunnerFactory()
                          : std::make_unique<KDScriptsExecutor>(serverInfo.getPHPCli(QString()),
                                                                serverInfo.getPHPIniPath(QString()));
    // A negative limit becomes 0 before the conversion; cast directly to an unsigned 64-bit
    // number, -1 would turn into 18446744073709551615.
    runner->timeout = quint64(std::max<qint64>(0, _config->getScriptsExecutionTimeout()));
    runner->uid = _config->getHttpdUid();
    runner->gid = _config->getHttpdGid();
    // What the script said, else why it failed.
    const auto run = [&](const QString& script, QString& failure) {
        // One runner serves both scripts, so an error text of the server's script must not show up
        // in the message about the package's script.
        runner->lastError.clear();
        if (runner->execPHPScript(script, environment, _config))
            return true;
        const QString output = runner->stdOut.trimmed();
        failure = output.isEmpty() ? runner->lastError.trimmed() : output;
        return false;
    };
    bool tolerated = false;
    // Failures are tolerated when the task says so, or when the script belongs to taking something
    // down: pre_deactivate.php is tolerated, pre_activate.php is not, as its name does not contain
    // "deactivate".
    if (descriptor.kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1")) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Ignore failures is in effect";
        tolerated = true;
    } else {
        tolerated = scriptName.contains(QLatin1String("deactivate")) || scriptName.contains(QLatin1String("unstage")) ||
                    scriptName.contains(QLatin1String("rollback"));
    }
    KLOG(KD_LOG, KDebug::KDBG2) << "Ignore failures is set to" << (tolerated ? "true" : "false");

    const QString serverScript = QStringLiteral("%1/%2").arg(_config->getServerHooksDir(), scriptName);
    KLOG(KD_LOG, KDebug::KDBG1) << "Checking for global script" << serverScript;
    if (QFileInfo(serverScript).isFile()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Checking for global script" << serverScript << "... found";
        QString failure;
        if (!run(serverScript, failure)) {
            // A tolerated failure of the server's script ends the hook here; the package's script
            // is then not run.
            if (tolerated)
                return false;
            throw KException(QStringLiteral("Server script %1 error: %2").arg(serverScript, failure));
        }
    }

    KLOG(KD_LOG, KDebug::KDBG1) << "Extracted package scripts are in" << scriptsDir;
    const QString packageScript = scriptsDir + QLatin1Char('/') + scriptName;
    // A package need not bring a script for each hook, so a missing one counts as success.
    if (scriptsDir.isEmpty() || !QFileInfo(packageScript).isFile()) {
        KLOG(KD_LOG, KDebug::KDBG2) << scriptName + QStringLiteral(" script was not found in package");
        return true;
    }
    KLOG(KD_LOG, KDebug::KDBG1) << "Executing" << scriptName;
    // Has to happen before the run: the runner was given the web server's user and group, who
    // could not read the freshly unpacked files.
    shareWithWebServer(scriptsDir);
    QString failure;
    if (run(packageScript, failure)) {
        KLOG(KD_LOG, KDebug::KDBG1) << QStringLiteral("Execution of ") + scriptName + QStringLiteral(" was successful");
        return true;
    }
    if (tolerated)
        return false;
    throw KException(QStringLiteral("%1 error: %2").arg(scriptName, failure));
}

void KDDeploymentManager::shareWithWebServer(const QString& scriptsDir) const
{
    // The unpacked scripts are the daemon's own (mode 0700); the hook runs as
    // the web server's user, which must read them, and nobody else may.
    const int gid = _config->getHttpdGid();
    // Giving files to another group needs root in general. Without it, or with no group beyond
    // root's configured, owner and modes stay as they are.
    if (::geteuid() != 0 || gid <= 0)
        return;
    const auto share = [gid](const QString& path, mode_t mode) {
        const QByteArray native = QFile::encodeName(path);
        // The mode is opened only after the group has changed; otherwise the read right would go
        // to the group the file had before. lchown acts on a link itself but chmod follows it,
        // which is why the loop below skips links.
        if (::lchown(native.constData(), uid_t(-1), gid_t(gid)) == 0)
            ::chmod(native.constData(), mode);
    };
    share(scriptsDir, 0750);
    // Without FollowSymlinks the iterator lists linked directories but does not enter them, so the
    // walk stays in the scripts directory.
    QDirIterator it(scriptsDir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        if (info.isSymLink())
            continue;
        share(path, info.isDir() ? 0750 : 0640);
    }
}

bool KDDeploymentManager::executeDeploymentScript(KDeplAppStatus& status, KDbConnectionPtr connection,
                                                  KDPackageHandler& package, const QString& scriptName)
{
    // Built anew for each hook, so post_stage.php sees the install path that staging has just set.
    const KDHookEnvironment environment = doPrepareEnvironment(status, package, connection);
    return runHook(scriptName, environment, package._scriptsDir, status.version.descriptor);
}

bool KDDeploymentManager::executeLibraryDeploymentScript(KDeplLibStatus& status, KDbConnectionPtr connection,
                                                         KDPackageHandler& package, const QString& scriptName)
{
    const KDHookEnvironment environment = doPrepareLibraryEnvironment(status, package, connection);
    return runHook(scriptName, environment, package._scriptsDir, status.version.descriptor);
}

// --- Links ---------------------------------------------------------------------------------

bool KDDeploymentManager::doCreateSymLink(const QString& target, const QString& link)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Creating symbolic link from" << link << "to" << target;
    // A trailing slash has to go, as /srv/www/shop/ names the directory behind a link and not the
    // link.
    QString path = QFileInfo(link).absoluteFilePath();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // Whatever stands here and is no link is deleted with its whole content, so a caller that
    // links into a tree with other content has to check first, as doModifyApacheConf and
    // doModifyWebserverConf do. If the path does not exist, rm -f has nothing to do.
    if (!QFileInfo(path).isSymLink()) {
        KLOG(KD_LOG, KDebug::KDBG1) << path << "does not appear to be a symlink..";
        KDCmdExecutor(QStringLiteral("rm"), {QStringLiteral("-rf"), path}).exec(kServiceScriptSeconds);
    }
    // With -n an existing link to a directory is itself replaced; without it the new link would be
    // made inside that directory.
    KDCmdExecutor ln(QStringLiteral("ln"), {QStringLiteral("-sfn"), target, path});
    if (ln.exec(kServiceScriptSeconds) != 0) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot create directory link." << ln.lastError;
        return false;
    }
    return true;
}

QString KDDeploymentManager::createSymlinkForApp(const KDeplAppStatus& status, const QString& target, bool& isNew)
{
    // isNew may be set to true here but never to false, so a restart that the caller already needs
    // is not lost.
    const QString link = kdGetSymLinkForAppStatus(status);
    const QFileInfo info(link);
    // exists() follows the link, so a dangling one counts as new. A link that leads to another
    // version is turned to the new target without setting isNew: the web server's configuration
    // names the link, and that name has not changed.
    if (info.exists()) {
        // First the link's direct target is compared as written, then both sides with their links
        // resolved, which also finds a match through links on the way.
        if (QFileInfo(info.symLinkTarget()).absoluteFilePath() == QFileInfo(target).absoluteFilePath() ||
            QFileInfo(info.canonicalFilePath()).absoluteFilePath() == QFileInfo(target).canonicalFilePath()) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Symlink" << link << "already points to the right direction";
            return link;
        }
    } else {
        isNew = true;
    }
    doCreateSymLink(target, link);
    return link.endsWith(QLatin1Char('/')) ? link : link + QLatin1Char('/');
}

bool KDDeploymentManager::doCreateSymLinkForLibStatus(const KDeplLibStatus& status)
{
    // The link sits beside the version directories: /srv/libraries/portico/2.4 gives
    // /srv/libraries/portico/default.
    const QString link = QFileInfo(QFileInfo(status.install_path).absolutePath()).absoluteFilePath() +
                         QStringLiteral("/default");
    KLOG(KD_LOG, KDebug::KDBG1) << "Linking" << link << "to" << status.install_path;
    return doCreateSymLink(status.install_path, link);
}

void KDDeploymentManager::removeSymlinkForApp(const KDeplAppStatus& status)
{
    // Takes away the link alone; the installed version behind it stays. A failure is logged and
    // not passed on.
    KDCmdExecutor unlink(QStringLiteral("unlink"), {kdGetSymLinkForAppStatus(status)});
    if (unlink.exec(kServiceScriptSeconds) != 0)
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot remove directory link." << unlink.lastError;
}

QString KDDeploymentManager::getDRSymlink(QSharedPointer<NCAVhost> vhost, const KDeplAppStatus& status,
                                          const QUrl& url, const QString& docroot)
{
    // These links exist for Apache with PHP-FPM; for other setups the empty result says that there
    // is none.
    if (_config->getWebServerType() != APACHE || _config->getPhpSapi() != QLatin1String("fpm"))
        return QString();
    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const bool managed = vhost && vhost->OWNER == NCAVhost::OWNER_MANAGED;
    const QString drDir = _config->getAppsDir() + QStringLiteral("/dr/");
    QDir().mkpath(drDir);
    QString name;
    // The root of a named vhost that is not a managed one gets a link called after name and port:
    // shop.test on port 8080 gives dr/shop.test8080.
    if (vhost && !vhost->IS_DEFAULT && !managed && path == QLatin1String("/")) {
        name = KGlobals::toNativePath(QStringLiteral("%1/dr/%2%3").arg(_config->getAppsDir(), vhost->NAME).arg(url.port()));
    } else if (vhost && vhost->IS_DEFAULT && path == QLatin1String("/")) {
        // For the root of the default server on port 80 this is dr/default80.
        name = QStringLiteral("%1/dr/default%2").arg(_config->getAppsDir()).arg(url.port());
    } else {
        // Otherwise the link is called after the directory above the served one. On port 80,
        // /srv/apps/shop/1.0_5/public gives dr/1.0_580, and /srv/apps/shop/1.0_5/ gives dr/shop80.
        // The last slash is cut first, because path() would otherwise drop just the slash and stay
        // one level too deep.
        const QString which = _config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status) : docroot;
        QString parent = QFileInfo(which).path();
        if (which.endsWith(QLatin1Char('/')))
            parent = QFileInfo(which.left(which.size() - 1)).path();
        name = KGlobals::toNativePath(QStringLiteral("%1%2%3").arg(drDir, QFileInfo(parent).fileName()).arg(url.port()));
    }
    // The result ends in a slash; doCreateSymLink takes it off again before it touches the link.
    return name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
}

void KDDeploymentManager::removeBrokenDRSymlinks()
{
    const QString drDir = _config->getAppsDir() + QStringLiteral("/dr/");
    KLOG(KD_LOG, KDebug::KDBG1) << "Removing broken links from" << drDir;
    // Without QDir::System, links whose target is gone would not be listed. exists() follows the
    // link, so an entry that is a link and yet does not exist is a broken one.
    for (const QFileInfo& entry : QDir(drDir).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (!entry.isSymLink() || entry.exists())
            continue;
        KLOG(KD_LOG, KDebug::KDBG1) << "Removing broken symlink:" << entry.filePath();
        QFile::remove(entry.filePath());
    }
}

// --- Persistent resources ------------------------------------------------------------------

namespace
{
/// Whether `path` is `root` or lies below it, both taken as written.
bool isWithin(const QString& path, const QString& root)
{
    // cleanPath resolves the dots as text, without asking the file system: /srv/apps/../etc
    // becomes /srv/etc and is outside /srv/apps. The added slash keeps /srv/apps2 outside too.
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    return cleanPath == cleanRoot || cleanPath.startsWith(cleanRoot + QLatin1Char('/'));
}

/// The directory that holds `path`, with every link resolved, stays below
/// the install path (resolved too): a linked directory on the way must not
/// lead the move elsewhere.
bool parentStaysInside(const QString& path, const QString& root)
{
    // With the root /a/new and the path /a/new/data/img/x, where data does not exist, the check
    // climbs from data/img over data to /a/new, which exists and passes. Each round is one level
    // shorter and must still lie below the root as text, so the climb ends.
    const QString parent = QFileInfo(path).absolutePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    // A root that does not exist has no canonical path, so nothing can be shown to lie inside it.
    if (canonicalRoot.isEmpty())
        return false;
    // A parent that does not exist yet is made below the root by mkpath.
    if (canonicalParent.isEmpty())
        return isWithin(parent, root) && parentStaysInside(parent, root);
    return isWithin(canonicalParent, canonicalRoot);
}

struct LinkInfo
{
    bool exists = false;
    bool isLink = false;
    bool isDir = false;
    bool isFile = false;
    // Filled only when exists is true; before that its content is undefined and must not be read.
    struct stat info;
};

LinkInfo lstatOf(const QString& path)
{
    LinkInfo result;
    // lstat reports on the link itself: isDir is false for a link to a directory, so the movers
    // handle it as a single entry and do not walk into it.
    if (::lstat(QFile::encodeName(path).constData(), &result.info) != 0)
        return result;
    result.exists = true;
    result.isLink = S_ISLNK(result.info.st_mode);
    result.isDir = S_ISDIR(result.info.st_mode);
    result.isFile = S_ISREG(result.info.st_mode);
    return result;
}
} // namespace

void KDDeploymentManager::movePersistentEntry(const QString& source, const QString& target, const char* failureWords)
{
    // Read before the rename, while the source is still at its old path.
    const LinkInfo from = lstatOf(source);
    // The persistent entry takes the place of a file or link at the target. QFile::remove does not
    // delete directories, so a directory there makes the rename of a file fail and the source
    // stays where it was.
    if (lstatOf(target).exists)
        QFile::remove(target);
    // rename(2) moves a link as the link itself, never what it points at.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
        KLOG(KD_LOG, KDebug::KWARNING) << failureWords << source << "to" << target << "." << std::strerror(errno);
        return;
    }
    // Skipped for a link, because chmod would change the file it points at.
    if (!from.isLink)
        ::chmod(QFile::encodeName(target).constData(), from.info.st_mode & 07777);
}

void KDDeploymentManager::movePersistentResources(QStringList& resources, const QString& source, const QString& target)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Moving persistent resources from" << source << "to" << target;
    // The caller's list is used up: it is empty on return, whatever became of the entries.
    while (!resources.isEmpty()) {
        QString entry = resources.takeFirst();
        // One leading separator names the application directory itself.
        if (entry.startsWith(QLatin1Char('/')))
            entry.remove(0, 1);
        // One leading slash has been taken off: /data/uploads is now data/uploads, while //etc is
        // still absolute and gets refused. The two dots are refused as a whole component; a name
        // such as a..b passes.
        const QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || parts.contains(QStringLiteral("..")) ||
            QDir::isAbsolutePath(entry)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry << "is refused: it is not a path below"
                                           << source;
            continue;
        }
        const QString from = source + QLatin1Char('/') + entry;
        const QString to = target + QLatin1Char('/') + entry;
        KLOG(KD_LOG, KDebug::KDBG2) << "Copying persistent resource" << from << "to" << to;
        const LinkInfo info = lstatOf(from);
        if (!info.exists) {
            KLOG(KD_LOG, KDebug::KNOTICE) << from << "does not exist";
            continue;
        }
        // The checks on the text cannot see links: data/uploads passes them even when data is a
        // link to /var. Both ends are tested, as either tree may hold such a link.
        if (!parentStaysInside(from, source) || !parentStaysInside(to, target)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry
                                           << "is refused: a linked directory leads out of the install path";
            continue;
        }
        if (info.isDir) {
            // movePersistentDir makes the target directory itself; a single entry needs its parent
            // made first.
            movePersistentDir(from, to);
        } else {
            QDir().mkpath(QFileInfo(to).absolutePath());
            movePersistentEntry(from, to, "Unable to move persistent resource");
        }
    }
}

bool KDDeploymentManager::movePersistentDir(const QString& source, const QString& target)
{
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager::movePersistentDir" << source << "to" << target;
    const LinkInfo from = lstatOf(source);
    // A link to a directory is no directory here, so it is left alone.
    if (!from.isDir)
        return true;
    const QByteArray native = QFile::encodeName(target);
    // Never onto a link: the tree is rebuilt from real directories only.
    if (lstatOf(target).isLink)
        QFile::remove(target);
    // The directory is made anew and filled entry by entry instead of being renamed as a whole, so
    // files already in the target stay unless a persistent entry has the same name. Owner and mode
    // are taken from the source, whose directories remain behind.
    QDir().mkpath(target);
    if (::lchown(native.constData(), from.info.st_uid, from.info.st_gid) != 0) {
        // Without the right, the new tree keeps the daemon's owner.
    }
    ::chmod(native.constData(), from.info.st_mode & 07777);
    const QDir dir(source);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString entry = source + QLatin1Char('/') + name;
        const LinkInfo info = lstatOf(entry);
        if (!info.exists) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry << "does not exist";
            continue;
        }
        if (info.isDir) {
            // Recursion is for real directories; a link to one is moved further down as the link
            // it is.
            movePersistentDir(entry, target + QLatin1Char('/') + name);
            continue;
        }
        // Dangling links, sockets, pipes and devices stay where they are.
        if (info.isLink ? !QFileInfo(entry).exists() : !info.isFile)
            continue;
        const QString to = target + QLatin1Char('/') + name;
        KLOG(KD_LOG, KDebug::KDBG3) << "Moving persistent" << entry << "to" << to;
        movePersistentEntry(entry, to, "Unable to rename");
    }
    return true;
}

// --- Application and library information ---------------------------------------------------

namespace
{
QString applicationName(const KDeplAppStatus& status)
{
    // The name given by the user wins; the package's name stands in when there is none.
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
    // Version and web server path are passed empty here; insertApplicationInfo is the method that
    // fills them.
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    info.insertApp(status.version.app.app_id, status.version.app.base_url, status.install_path, applicationName(status),
                   QString(), QString());
}

void KDDeploymentManager::applicationUndefined(KDeplTask& task, KDbConnectionPtr)
{
    // Works from the id in the task, so the application's row need not exist any more.
    const int appId = task.task_descriptor.kovo_params.getValue(QStringLiteral("appId")).toInt();
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    info.removeApp(appId);
}

void KDDeploymentManager::insertApplicationInfo(const KDeplAppStatus& status, const QString& webServerPath)
{
    // Errors must end here: doAttachAppToVhost calls this after the configuration is written, and
    // deployApplication calls it while handling another exception, which a new one would replace.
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
    // Unlike insertLibraryInfo, this lets a KException through, so the first library that fails
    // ends the run.
    const QList<KDeplLibStatus> libraries = KDeplLibStatus::getAllByNodeId(connection, _config->getNodeId());
    KDeploymentInfo info(KovoServerInfo(_config->getInstallDir(), webServerName()), KD_LOG, QString());
    for (const KDeplLibStatus& status : libraries)
        info.insertLib(status);
}

bool KDDeploymentManager::updateDefaultVersionLink(KDbConnectionPtr connection, const KDeplLibStatus& status)
{
    // Looks at the versions of this library on this node and links to the one that CompareFunc's
    // order puts first. When none is left, the link is not touched and the result is success.
    QList<KDeplLibStatus> versions =
        KDeplLibStatus::getAllByLibraryId(connection, _config->getNodeId(), status.version.lib.lib_id);
    if (versions.isEmpty())
        return true;
    std::stable_sort(versions.begin(), versions.end(), CompareFunc);
    return doCreateSymLinkForLibStatus(versions.first());
}

void KDDeploymentManager::verifyStableAppVersion(KDbConnectionPtr connection, KDeplAppVersion& version)
{
    // One way only: a version marked stable is not examined again.
    if (version.is_stable)
        return;
    const QList<int> holders = KDeplAppVersion::getNodesList(connection, version.app_version_id);
    QStringList ids;
    for (int id : holders)
        ids << QString::number(id);
    KLOG(KD_LOG, KDebug::KDBG1) << "App version is held by nodes" << QStringLiteral("(%1)").arg(ids.join(QStringLiteral(", ")));
    KDbConnectionPtr nca = getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    const std::list<NCANodeStatus> active = NCANodeStatus::getAllActiveNodes(nca);
    // Stable means that at least as many nodes hold the version as are active: with 3 active
    // nodes, 2 holders leave it unstable and 3 make it stable. Counts are compared, not node ids.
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
        // No previous version and a failed lookup both answer true, so in doubt the rules are
        // applied again.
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
    // With ignoreFailures the two kinds of rules are independent: a failed monitor import is
    // logged and the page cache rules are still tried. Otherwise the first failure leaves the
    // method, after the inner and the outer handler have both logged it.
    const bool ignoreFailures = descriptor.kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1");
    try {
        const KovoServerInfo info(_config->getInstallDir(), webServerName());
        const QString address = QStringLiteral("%1:%2").arg(info.getUserWebserverIp()).arg(info.getUiWebserverPort());
        NCAWebApiClient client(KD_LOG, address, _config->getWebApiKey(), _config->getConfDir(), _config->getDataDir());
        const qint32 appId = status.version.app.app_id;
        try {
            // After an ignored failure the count keeps the caller's value, which is 0 in
            // doActivateForDeploy. A count other than 0 leads there to the notice to the agent and
            // to the extra restart request.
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
            // Page cache rules are applied from the run-once node alone, while the monitor rules
            // above are handled on whichever node runs the deployment.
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

// --- Web-server configuration of an application --------------------------------------------

namespace
{
QString cleanDescriptorPath(const QString& path)
{
    QString clean = path;
    clean.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return clean.isEmpty() ? clean : QDir::cleanPath(clean);
}
} // namespace

void KDDeploymentManager::setAliasWriters(std::unique_ptr<KDAliasWriter> apache, std::unique_ptr<KDAliasWriter> nginx)
{
    // A null pointer brings the built-in writer for that server back into use.
    _apacheAliases = std::move(apache);
    _nginxAliases = std::move(nginx);
}

KDAliasWriter& KDDeploymentManager::aliasWriter(bool nginx)
{
    // A writer that was set wins. Otherwise the built-in one is made on first use and kept; it was
    // given _config, so initialize drops it when the configuration changes.
    if (const std::unique_ptr<KDAliasWriter>& set = nginx ? _nginxAliases : _apacheAliases)
        return *set;
    std::unique_ptr<KDAliasWriter>& writer = _vhostAliases[nginx ? 1 : 0];
    if (!writer)
        writer.reset(new KDVHostAliasWriter(nginx, _config));
    return *writer;
}

void KDDeploymentManager::doModifyApacheConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                             bool& restart, QString& served)
{
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, vhostId, KD_LOG);
    if (!vhost || vhost->ID < 1) {
        // Only a shared database is searched by host and port, with port 80 when the URL names
        // none. On SQLite an unknown id ends in the exception below.
        if (nca && !nca->isSQlite()) {
            const QUrl base = parseUrl(status.version.app.base_url);
            KLOG(KD_LOG, KDebug::KNOTICE) << "Attempting to locate vhost" << base.host() << base.port(80);
            vhost = NCAVhost::loadByNameAndPort(nca, base.host(), base.port(80), KD_LOG);
        }
        if (!vhost || vhost->ID < 1)
            throw KException(QStringLiteral("KDDeploymentManager::doModifyApacheConf: Invalid vhost id %1").arg(vhostId));
    }
    const bool fpm = _config->getWebServerType() == APACHE && _config->getPhpSapi() == QLatin1String("fpm");
    if (fpm)
        QDir().mkpath(_config->getAppsDir() + QStringLiteral("/dr/"));
    // From here the URL carries the vhost's scheme, host and port, so that an alias goes into that
    // vhost's configuration; the path is still the application's.
    const QUrl url = adjustUrlToVhost(status.version.app.base_url, vhost);

    QString directory = status.install_path + QLatin1Char('/') +
                        relativeDocRoot(status.version.descriptor.package_entry.package_descriptor);

    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const bool managed = vhost->OWNER == NCAVhost::OWNER_MANAGED;
    if (managed)
        KLOG(KD_LOG, KDebug::KDBG1) << "Vhost" << vhost->toString(false) << "is a managed vhost";
    // With links, the configuration names a fixed link that is turned to the new version, so a
    // restart is due only when the link is new. Without them, the version's own directory goes
    // into the configuration and a restart is due each time.
    if (_config->getUseSymlinksForConf()) {
        KLOG(KD_LOG, KDebug::KDBG2) << QStringLiteral(
                                           "Will try to create a symlink to the app. Currently web server requires restart- %1")
                                           .arg(restart ? QStringLiteral("yes") : QStringLiteral("no"));
        directory = createSymlinkForApp(status, directory, restart);
        KLOG(KD_LOG, KDebug::KDBG2) << QStringLiteral("created new symlink - %1")
                                           .arg(restart ? QStringLiteral("yes") : QStringLiteral("no"));
    } else {
        KLOG(KD_LOG, KDebug::KDBG2) << "Not using symlinks..";
        restart = true;
    }
    served = directory;

    QString drLink;
    // The root of a named vhost that is not managed is served by changing its document root
    // through the agent. Other cases, such as /shop or the default server, get an alias.
    if (!vhost->IS_DEFAULT && !managed && path == QLatin1String("/")) {
        if (!fpm) {
            doModifyVhostDocroot(connection, vhost, directory, directory);
        } else {
            // The link is made before the agent is asked to use it as document root; if that
            // fails, a warning is logged and the request is sent all the same.
            drLink = getDRSymlink(vhost, status, url, directory);
            if (!doCreateSymLink(directory, drLink))
                KLOG(KD_LOG, KDebug::KWARNING) << "Failed to create symink! from:" << drLink << "->" << directory;
            doModifyVhostDocroot(connection, vhost, drLink, directory);
        }
    } else {
        QString target = directory;
        QString active;
        // In FPM mode the alias names the link below dr, and that link is turned to the active
        // directory at the end; otherwise the alias names the directory itself.
        if (fpm) {
            active = KGlobals::toNativePath(_config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status)
                                                                             : directory);
            drLink = getDRSymlink(vhost, status, url, directory);
            target = drLink;
        }
        QString error;
        if (!aliasWriter(false).merge(url, {qMakePair(path, target)}, error))
            throw KException(QStringLiteral("Failed to merge configuration. %1").arg(error));
        if (fpm) {
            // For /shop a link named shop is made in the document root and points back at that
            // root, so shop/index.php and index.php reach the same file. For /a/shop the directory
            // a is made first. The root path leaves an empty rest and needs no link.
            const QString sub = path.mid(1);
            if (!sub.isEmpty()) {
                QString base = served;
                if (base.endsWith(QLatin1Char('/')))
                    base.chop(1);
                const QString inside = KGlobals::toNativePath(base + QLatin1Char('/') + sub);
                QDir().mkpath(QFileInfo(inside).absolutePath());
                const QFileInfo existing(inside);
                // The application's own file or directory of that name is never removed for the link.
                if (!existing.exists() || existing.isSymLink())
                    doCreateSymLink(base, inside);
                else
                    KLOG(KD_LOG, KDebug::KWARNING) << "Not linking" << inside
                                                   << ": the application's document root has its own entry there";
            }
            KLOG(KD_LOG, KDebug::KDBG1) << "Apache FPM detected. Creating symlink for docroot:";
            KLOG(KD_LOG, KDebug::KDBG1) << drLink << "->" << active;
            if (!doCreateSymLink(active, drLink))
                KLOG(KD_LOG, KDebug::KWARNING) << "Failed to create symbolic link from:" << active << "->" << drLink;
        }
    }
    // doAttachAppToVhost records this path for the application; in FPM mode it is the link below
    // dr instead of the directory.
    if (fpm)
        served = drLink;
}

void KDDeploymentManager::doRemoveWebserverConf(KDeplTaskDescriptor& descriptor, qint64 vhostId,
                                                KDbConnectionPtr connection, bool removal, bool)
{
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, vhostId, KD_LOG);
    const QString refusal = refusedVhostName(vhost.data());
    if (!refusal.isEmpty()) {
        // Its attach was refused, so nothing was written for it; and never
        // the default server's file of the same path is removed instead.
        KLOG(KD_LOG, KDebug::KWARNING) << refusal << "- nothing to remove";
        return;
    }
    // Adjusted in the same way as for attaching, so that the removal is asked for the URL under
    // which the alias was merged.
    QUrl url = adjustUrlToVhost(descriptor.base_url, vhost);
    // For nginx the work goes on in doDetachAppFromVhost after this return.
    if (_config->getWebServerType() != APACHE)
        return;
    // A non-zero defaultServer parameter moves the removal to the default server: scheme, port and
    // path stay, the host becomes the marker, and a port that is not set (-1) is left out.
    if (descriptor.user_params.getValue(QStringLiteral("defaultServer")).toInt() != 0)
        url = parseUrl(QStringLiteral("%1://%2%3").arg(url.scheme(), KD_DEFAULT_SERVER,
                                                       url.port() > 0 ? QStringLiteral(":%1").arg(url.port()) : QString()) +
                       url.path());
    aliasWriter(false).remove(url, url.path());
    // The root of a named vhost is served through a changed document root, which the agent has to
    // restore on removal. When the application is only deactivated for an upgrade, the document
    // root stays as it is.
    if (!descriptor.base_url.contains(KD_DEFAULT_SERVER) && (url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        if (removal)
            doRestoreVhostDocroot(connection, int(vhostId), false);
        else
            KLOG(KD_LOG, KDebug::KDBG1) << "Will not restore vhost docroot since this is not a remove application context";
    }
}

void KDDeploymentManager::doDetachAppFromVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                               bool removal, bool unused)
{
    // This is the whole job for Apache; the nginx part follows below.
    doRemoveWebserverConf(status.version.descriptor, vhostId, connection, removal, unused);
    if (_config->getWebServerType() != NGINX)
        return;
    const QString base = status.version.app.base_url;
    const QUrl url = parseUrl(base);
    // A size below 2 means an empty path or a lone slash: the application is the root of its host,
    // and its configuration is removed. With a longer path, the link below the document root goes
    // instead.
    if (url.path().size() < 2) {
        KLOG(KD_LOG, KDebug::KDBG2) << "Removing config file for" << base;
        aliasWriter(true).remove(url, url.path());
        return;
    }
    const QString root = isDefaultServer(url)
                             ? _config->getNginxDocroot()
                             : _config->getAppsDir() + QLatin1Char('/') + configSubDir(url) + QStringLiteral("/_docroot_");
    KLOG(KD_LOG, KDebug::KDBG1) << "Removing nginx symlink" << root + url.path();
    kdRemoveDir(root + url.path());
}

void KDDeploymentManager::doDeactivate(KDeplAppStatus& status, KDbConnectionPtr connection, bool removal, bool unused)
{
    try {
        // Read before the loop, since a removal deletes the rows that these ids come from.
        const QList<qlonglong> ids = status.version.app.getVhostsIds(connection);
        for (qlonglong id : ids) {
            doDetachAppFromVhost(status, int(id), connection, removal, unused);
            // Without removal the rows stay, because doActivate reads them to learn which vhosts
            // to attach to.
            if (removal)
                status.version.app.removeVhostStatus(connection, status.version.app.app_id, int(id),
                                                     _config->getNodeId());
        }
        if (removal && _config->getWebServerType() != IIS)
            doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), true);
    } catch (const KException& e) {
        // During a removal a failure is logged and the caller goes on; during an upgrade or an
        // activation the caller gets it.
        if (!removal)
            throw;
        KLOG(KD_LOG, KDebug::KWARNING) << "KDDeploymentManager::doDeactivate:" << e.what();
    }
}

void KDDeploymentManager::deactivateAppForUpgrade(KDbConnectionPtr connection, KDeplAppStatus& oldStatus,
                                                  KDeplAppStatus& newStatus)
{
    // Linking the two rows comes first: doPrepareEnvironment and
    // monitorRulesChangedFromPreviousVersion find the old version through next_status.
    oldStatus.next_status = newStatus.app_status_id;
    oldStatus.updateNextStatus(connection);
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: current app is at" << oldStatus.install_path;
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: deactivating current app";
    // The progress shows on the new version's row; the status of the old one is not changed here.
    updateAppStatus(newStatus, connection, KDeplAppStatus::DEACTIVATING,
                    QStringLiteral("Deactivating current application (version %1)")
                        .arg(oldStatus.version.descriptor.package_entry.version));
    // With removal false the vhost rows stay, no document root is restored and no restart is
    // requested.
    doDeactivate(oldStatus, connection, false, false);
    KLOG(KD_LOG, KDebug::KDBG2) << "Upgrade: deactivated current app";
}

namespace
{
/// The task's "vhostsIds": ids separated by ",", empty parts skipped; `shown` gets them as written.
QList<int> vhostIdsOf(const KDeplTask& task, QStringList& shown)
{
    QList<int> ids;
    const QString list = task.task_descriptor.kovo_params.getValue(QStringLiteral("vhostsIds"));
    // The text "3, 5,,8" gives the ids 3, 5 and 8. A part that is not a number gives 0, as toInt
    // does.
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        ids << part.trimmed().toInt();
        shown << part.trimmed();
    }
    return ids;
}
} // namespace

void KDDeploymentManager::writeAudit(const KDeplTask& task, const QString& text, int progress)
{
    // In command-line mode, or before initialize has made the writer, audit entries are silently
    // dropped.
    if (cliMode || !_auditWriter)
        return;
    _auditWriter->write(NCAAuditProgress(task.audit_id, _config->getNodeId(), text,
                                         NCAAuditProgress::PROGRESS(progress)));
}

void KDDeploymentManager::applicationDetachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    const int appId = task.task_descriptor.kovo_params.getValue(QStringLiteral("appId")).toInt();
    QStringList shown;
    const QList<int> ids = vhostIdsOf(task, shown);
    KLOG(KD_LOG, KDebug::KDBG1) << "Detaching app" << appId << "from vhosts"
                                << QStringLiteral("(%1)").arg(shown.join(QStringLiteral(", ")));
    KDeplAppStatus status;
    status.loadByAppId(connection, _config->getNodeId(), appId);
    // Returns before the audit begins, so an unknown id leaves a line in the log but no audit
    // entry.
    if (status.app_status_id < 0) {
        KLOG(KD_LOG, KDebug::KERROR) << "applicationDetachVhost:: Could not find an application with id" << appId
                                     << "for node" << _config->getNodeId();
        return;
    }
    const QString baseUrl = status.version.app.base_url;
    writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        // The configuration of all vhosts is changed first, then one restart serves them together.
        // Their rows are removed after the restart, so a row does not vanish while the server may
        // still run with the old configuration.
        for (int id : ids) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Detaching app" << appId << "from vhost" << id;
            status.version.app.updateVhostStatus(connection, appId, id, _config->getNodeId(), "DETACHING", QString());
            doDetachAppFromVhost(status, id, connection, true, false);
        }
        doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), false);
        for (int id : ids)
            status.version.app.removeVhostStatus(connection, appId, id, _config->getNodeId());
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException& e) {
        // The failure is not passed on; it is kept in the rows and the audit. Each vhost of the
        // task is marked, also one whose own step had succeeded.
        for (int id : ids)
            status.version.app.updateVhostStatus(connection, appId, id, _config->getNodeId(), "DETACH_ERROR",
                                                 QString::fromLocal8Bit(e.what()));
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
    }
}

// --- Application deploy ----------------------------------------------------------------------

namespace
{
/// A package name or version becomes a directory name: nothing that could
/// climb, hide or split the path.
bool isSafePathPart(const QString& text)
{
    // 1.2.0 passes; the empty text, .hidden, a/b, a\b and 1..2 do not.
    if (text.isEmpty() || text.startsWith(QLatin1Char('.')) || text.contains(QLatin1Char('/')) ||
        text.contains(QLatin1Char('\\')) || text.contains(QLatin1String("..")))
        return false;
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}
} // namespace

void KDDeploymentManager::notify(KDbConnectionPtr connection, int type, int severity)
{
    if (!_config)
        return;
    KDNotifier(*_config, cliMode).notify(connection, type, severity);
}

QString KDDeploymentManager::relativeDocRoot(const QString& packageDescriptor)
{
    // Two values, read without a document of the whole descriptor.
    QMap<QString, QString> texts{{QStringLiteral("appdir"), QString()}, {QStringLiteral("docroot"), QString()}};
    // A JSON descriptor names neither; one that is no JSON fails as its reader does.
    if (KDPackageDescriptorHandler::isJsonText(packageDescriptor))
        KDPackageDescriptorHandler::createByContent(packageDescriptor);
    else
        KDPackageDescriptorHandlerXML::readTopLevelTexts(packageDescriptor, texts);
    // appdir data with docroot data/public gives public, because the content of appdir becomes the
    // install path itself. Equal values give the empty string, and docroot database is refused: it
    // begins with data but not with data/.
    const QString appDir = cleanDescriptorPath(texts.value(QStringLiteral("appdir")));
    QString docRoot = cleanDescriptorPath(texts.value(QStringLiteral("docroot")));
    if (!appDir.isEmpty() && !docRoot.isEmpty()) {
        if (docRoot == appDir)
            return QString();
        if (!docRoot.startsWith(appDir + QLatin1Char('/')))
            throw KException(QStringLiteral("docRoot %1 is not in %2").arg(docRoot, appDir));
        docRoot = docRoot.mid(appDir.size() + 1);
    }
    // When the descriptor gives no appdir, the cleaned docroot is returned as it stands.
    return docRoot;
}

void KDDeploymentManager::deployApplication(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString baseUrl = task.task_descriptor.base_url;
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager:: Received stage command for base URL: " + baseUrl;
    KDeplAppStatus status;
    // Reading the row is tried three times with a second in between; the failure of the third try
    // is passed on.
    for (int attempt = 1;; ++attempt) {
        try {
            status.loadByBaseUrl(connection, _config->getNodeId(), baseUrl);
            break;
        } catch (const KException&) {
            if (attempt >= 3) {
                updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QStringLiteral("Internal server error"));
                throw;
            }
            ::sleep(1);
        }
    }
    // Nothing to deploy into: the GUI wrote no row for this node.
    if (status.app_status_id < 0)
        throw KException(QStringLiteral("No application status on node %1 for %2: nothing to deploy")
                             .arg(_config->getNodeId())
                             .arg(baseUrl));
    const QString subject = status.version.app.base_url;
    writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        // Checked inside the try block, so that giving up also closes the audit entry and sends
        // the notification.
        if (task.task_executions_count > _config->getRetryCount()) {
            updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QStringLiteral("Internal server error"));
            throw KException("Failed to execute deploy task. Too many retries.");
        }
        verifyStableAppVersion(connection, status.version);
        doDeploy(status, connection);
        writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException&) {
        // The application is recorded even though it failed, with an empty web server path. The
        // error state in its row was written by the step that failed.
        insertApplicationInfo(status, QString());
        writeAudit(task, subject, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
        notify(connection, 9, 2);
        throw;
    }
    // Reached by a successful deployment alone, since the handler above rethrows.
    kdUpdateAppListChanged(KD_LOG);
    KLOG(KD_LOG, KDebug::KNOTICE) << "Application on" << baseUrl << "was successfully deployed";
}

std::unique_ptr<KDPackageHandler> KDDeploymentManager::openAppPackage(KDeplAppStatus& status,
                                                                      KDbConnectionPtr connection)
{
    KDeplPackageEntry& entry = status.version.descriptor.package_entry;
    // Both become directory names: checked before any path is built.
    const auto refused = [](const QString& text) { return !text.isEmpty() && !isSafePathPart(text); };
    if (refused(entry.name) || refused(entry.version))
        throw KException(QStringLiteral("Refused package name or version \"%1\" \"%2\": not usable as a directory name")
                             .arg(entry.name, entry.version));
    // The later steps read this copy of the descriptor: one the reader
    // refuses ends the package step with the reader's reason.
    if (!entry.package_descriptor.isEmpty() && !KDPackageDescriptorHandler::isJsonText(entry.package_descriptor)) {
        const QString unreadable = KDPackageDescriptorHandlerXML::refusalOf(entry.package_descriptor);
        if (!unreadable.isEmpty())
            throw KException(QStringLiteral("Unable to read the package descriptor of %1. %2").arg(entry.name, unreadable));
    }
    // The package's data is loaded only after the checks on the row have passed.
    entry.fillPackageData(connection);
    // The version found inside the package is checked separately once it is read: doStage names
    // the directory after that one and not after the version in the row.
    std::unique_ptr<KDPackageHandler> package(new KDPackageHandler(entry.getPackageData()._data, QString(),
                                                                   _config->getTempDir(), !_config->getCreateEnvFile()));
    package->initData();
    // An empty version is staging's own failure.
    if (refused(package->getApplicationVersion()))
        throw KException(QStringLiteral("Refused application version \"%1\": not usable as a directory name")
                             .arg(package->getApplicationVersion()));
    return package;
}

void KDDeploymentManager::doDeploy(KDeplAppStatus& status, KDbConnectionPtr connection)
{
    // The row runs through UPLOADING, STAGING, ACTIVATING and ACTIVE. A stage that fails turns its
    // own state into the matching error state, and the later ones are not entered.
    updateAppStatus(status, connection, KDeplAppStatus::UPLOADING, QString());
    // Must live until activation is over, as the hooks of staging and activation take their
    // scripts from this package's directory.
    std::unique_ptr<KDPackageHandler> package;
    try {
        package = openAppPackage(status, connection);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::UPLOADING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
    doStageForDeploy(status, connection, *package);
    doActivateForDeploy(status, connection, *package);
}

void KDDeploymentManager::doStageForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection,
                                           KDPackageHandler& package)
{
    updateAppStatus(status, connection, KDeplAppStatus::STAGING, QString());
    try {
        doStage(status, connection, package);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::STAGING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

void KDDeploymentManager::doStage(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "Kovo Params:" << descriptor.kovo_params.toString();
    KLOG(KD_LOG, KDebug::KDBG1) << "User Params:" << descriptor.user_params.toString();
    // Runs before the install path is decided, so KS_APPLICATION_BASE_DIR holds what the row had
    // until now; post_stage.php gets the new directory.
    executeDeploymentScript(status, connection, package, QStringLiteral("pre_stage.php"));
    const QString relative = pathFromUrl(descriptor.base_url);
    const QString version = package.getApplicationVersion();
    if (version.isEmpty())
        throw KException(QStringLiteral("Unable to retrieve application version in %1").arg(descriptor.base_url));
    KLOG(KD_LOG, KDebug::KDBG1) << "Application version is" << version;
    QString appDir = QStringLiteral("%1/%2").arg(_config->getAppsDir(), relative);
    // The path of a root URL ends in a slash, which is cut because the version directory is joined
    // with a slash of its own.
    if (appDir.endsWith(QLatin1Char('/')))
        appDir.chop(1);
    // The URL's path is outside input too: the directory stays below the applications directory.
    if (!isWithin(appDir, _config->getAppsDir()) || QDir::cleanPath(appDir).contains(QLatin1String("/../")))
        throw KException(QStringLiteral("Unable to create application directory %1. %2.")
                             .arg(appDir, QStringLiteral("it is not below the applications directory")));
    if (!QDir().mkpath(appDir))
        throw KException(QStringLiteral("Unable to create application directory %1. %2.").arg(appDir, std::strerror(errno)));
    // Version 1.2.0 with version id 7 at the path /shop gives shop/1.2.0_7 in the host's
    // directory. The id keeps two versions with the same number apart.
    const QString versionDir = QStringLiteral("%1/%2_%3").arg(appDir, version).arg(status.version.app_version_id);
    // With ignoreFailures, a directory left by an earlier run is used again; otherwise the
    // unpacked application is moved there.
    if (descriptor.kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1") &&
        QFileInfo(versionDir).exists()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "App version already exists at" << versionDir << "- will not unzip again";
    } else {
        const QString source = package._appPath;
        if (!QFileInfo(source).isDir())
            throw KException(QStringLiteral("Unable to find extracted application dir at %1").arg(source));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placing app dir" << source << "as" << versionDir;
        if (!KDDirMover::moveDir(source, versionDir))
            throw KException(QStringLiteral("Unable to rename application dir %1 to %2. %3")
                                 .arg(source, versionDir, QString::fromLocal8Bit(std::strerror(errno))));
        KLOG(KD_LOG, KDebug::KDBG2) << "Placed app dir" << source << "at" << versionDir;
    }
    // Stored after the move, so that the row does not name the new directory before it is in
    // place, and before post_stage.php, whose environment is built from it.
    status.install_path = KGlobals::toNativePath(versionDir);
    kdCommitRetry(connection, [&] { status.updateInstallPath(connection); });
    executeDeploymentScript(status, connection, package, QStringLiteral("post_stage.php"));
}

void KDDeploymentManager::doActivateForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection,
                                              KDPackageHandler& package)
{
    try {
        updateAppStatus(status, connection, KDeplAppStatus::ACTIVATING, QString());
        unsigned pageCacheRules = 0;
        unsigned monitorRules = 0;
        // The rules go first because their count decides about the restart requests during
        // activation.
        doUpdateRules(status, connection, package, pageCacheRules, monitorRules);
        if (monitorRules != 0)
            doNotifyNCAMonitorRulesUpdated(connection, status.version.app.app_id);
        if (_config->getWebServerType() == IIS) {
            try {
                // On IIS the application is taken off its vhosts before it is attached again.
                // removal is false, so the vhost rows remain for doActivate; a failure is only
                // logged.
                doDeactivate(status, connection, false, true);
            } catch (const KException& e) {
                KLOG(KD_LOG, KDebug::KDBG2) << "KDDeploymentManager::doActivateForDeploy (doDeactivate for IIS):" << e.what();
            }
        }
        doActivate(status, connection, package, true, monitorRules != 0);
    } catch (const KException& e) {
        updateAppStatus(status, connection, KDeplAppStatus::ACTIVATING_ERROR, QString::fromLocal8Bit(e.what()));
        throw;
    }
}

void KDDeploymentManager::doActivate(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                                     bool runHookScripts, bool rulesChanged)
{
    const KDeplTaskDescriptor& descriptor = status.version.descriptor;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::activate called with baseUrl=" << descriptor.base_url
                                << "execRunOnceNodeID=" << descriptor.run_once_node_id;
    if (runHookScripts)
        executeDeploymentScript(status, connection, package, QStringLiteral("pre_activate.php"));
    QList<qlonglong> vhosts;
    const int vhostId = descriptor.kovo_params.getValue(QStringLiteral("vhostId")).toInt();
    // A vhostId of 1 or more limits the activation to that vhost. A missing parameter reads as 0,
    // and then the vhosts recorded for the application are used.
    if (vhostId >= 1)
        vhosts << vhostId;
    else
        vhosts = status.version.app.getVhostsIds(connection);
    for (qlonglong id : vhosts)
        doAttachAppToVhost(status, int(id), connection, rulesChanged, false);
    if (runHookScripts)
        executeDeploymentScript(status, connection, package, QStringLiteral("post_activate.php"));
    try {
        // An application that fails the check causes a notification and still becomes ACTIVE; a
        // check that throws makes doActivateForDeploy write ACTIVATING_ERROR.
        if (!KStatusReporter::healthCheckApp(connection, status, true, _config->getValidateSsl(), _config->getInstallDir()))
            notify(connection, 12, 1);
    } catch (const KException&) {
        notify(connection, 12, 2);
        throw;
    }
    updateAppStatus(status, connection, KDeplAppStatus::ACTIVE, QString());
}

void KDDeploymentManager::doAttachAppToVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                             bool alsoRestartServer, bool skipRestart)
{
    const int appId = status.version.app.app_id;
    KLOG(KD_LOG, KDebug::KDBG1) << "Attaching app" << status.version.app.base_url << "to vhost" << vhostId;
    try {
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACHING", QString());
        // Set to true by the configuration step when the web server has to read something new.
        bool restart = false;
        QString aliasPath;
        doModifyWebserverConf(status, vhostId, connection, restart, aliasPath);
        // skipRestart lets applicationAttachVhost attach several vhosts and restart once for them.
        // In the other case ATTACHED is written after the restart, when the configuration is in
        // effect.
        if (restart && !skipRestart)
            doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), alsoRestartServer);
        insertApplicationInfo(status, aliasPath);
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACHED", QString());
    } catch (const KException& e) {
        // The reason goes into the vhost's row, and the rethrow leaves the application's own state
        // to the caller.
        status.version.app.updateVhostStatus(connection, appId, vhostId, _config->getNodeId(), "ATTACH_ERROR",
                                             QString::fromLocal8Bit(e.what()));
        throw;
    }
}

void KDDeploymentManager::doModifyWebserverConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection,
                                                bool& restart, QString& served)
{
    const QString baseUrl = status.version.descriptor.base_url;
    if (_config->getWebServerType() == APACHE) {
        KLOG(KD_LOG, KDebug::KDBG1) << "modifying Apache configuration for deployment of base url" << baseUrl;
        doModifyApacheConf(status, vhostId, connection, restart, served);
        return;
    }
    if (_config->getWebServerType() != NGINX)
        return;
    KLOG(KD_LOG, KDebug::KDBG1) << "modifying NGINX configuration for deployment of base url" << baseUrl;
    doModifyNginxConf(status, vhostId, connection, restart, served);

    const QUrl url = parseUrl(status.version.app.base_url);
    KLOG(KD_LOG, KDebug::KDBG2) << "app url is" << urlText(url);
    // At the root path the merged nginx configuration is enough; a longer path also needs a link
    // in the document root.
    if (url.path().size() <= 1)
        return;
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config->getInstallDir(), QStringLiteral("getNCADbConnection"));
    const QString docRoot = relativeDocRoot(status.version.descriptor.package_entry.package_descriptor);
    // Goes over each vhost recorded for the application, not just the one passed in; served ends
    // up as the link made in the last of them.
    for (qlonglong id : status.version.app.getVhostsIds(connection)) {
        QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, id, KD_LOG);
        if (!vhost)
            throw KException(QStringLiteral("KDDeploymentManager::doModifyWebserverConf: Invalid vhost id %1").arg(id));
        const QString vhostRoot = vhost->DOCUMENT_ROOT;
        KLOG(KD_LOG, KDebug::KDBG2) << "Creating symlink" << url.path() << "as application alias"
                                    << "vhost document root is" << vhostRoot;
        // For /blog/shop the directory blog is made, while shop is left free because it becomes
        // the link. For /shop there is no directory to make.
        const QString relativeLink = url.path().mid(1);
        if (!relativeLink.isEmpty()) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Creating directory" << relativeLink << "in" << vhostRoot;
            if (!QFileInfo::exists(vhostRoot + QLatin1Char('/') + relativeLink) &&
                !QDir(vhostRoot).mkpath(QFileInfo(relativeLink).path()))
                throw KException(QStringLiteral("Cannot create directory %1 in %2. %3")
                                     .arg(relativeLink, vhostRoot, QString::fromLocal8Bit(std::strerror(errno))));
        }
        // Through the application's own link the alias stays right when the next version arrives;
        // otherwise it points straight into the install path.
        const QString target = _config->getUseSymlinksForConf() ? kdGetSymLinkForAppStatus(status)
                                                                : status.install_path + QLatin1Char('/') + docRoot;
        const QString link = vhostRoot + url.path();
        // The vhost's own content is never removed to make room for the alias.
        const QFileInfo existing(link);
        // Has to stay ahead of doCreateSymLink, which deletes a real file or directory at the
        // link's place.
        if (existing.exists() && !existing.isSymLink())
            throw KException(QStringLiteral("Cannot create application alias. %1 is not a link made by the deployment").arg(link));
        served = link;
        if (!doCreateSymLink(target, link))
            throw KException(QStringLiteral("Cannot create application alias. %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
}

void KDDeploymentManager::doModifyNginxConf(KDeplAppStatus& status, int, KDbConnectionPtr, bool& restart,
                                            QString& served)
{
    // The descriptor's URL decides which configuration is written; vhost id and connection are not
    // used. A non-zero defaultServer parameter replaces the host by the default server's.
    QUrl url = parseUrl(status.version.descriptor.base_url);
    if (status.version.descriptor.kovo_params.getValue(QStringLiteral("defaultServer")).toInt() != 0)
        url.setHost(KD_DEFAULT_SERVER_URL_HOST);
    QString directory = status.install_path + QLatin1Char('/') +
                        relativeDocRoot(status.version.descriptor.package_entry.package_descriptor);
    // Added only when missing: an empty docroot in the package has already left a slash at the
    // end.
    if (!directory.endsWith(QLatin1Char('/')))
        directory += QLatin1Char('/');
    const QString alias = url.path(QUrl::FullyDecoded).isEmpty() ? QStringLiteral("/") : url.path(QUrl::FullyDecoded);
    // As for Apache: an application link that exists already needs no restart, a version's own
    // path in the configuration does.
    if (_config->getUseSymlinksForConf())
        directory = createSymlinkForApp(status, directory, restart);
    else
        restart = true;
    served = directory;
    QString error;
    if (!aliasWriter(true).merge(url, {qMakePair(alias, directory)}, error))
        throw KException(QStringLiteral("Failed to merge configuration. %1").arg(error));
}

void KDDeploymentManager::applicationAttachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    const int appId = task.task_descriptor.kovo_params.getValue(QStringLiteral("appId")).toInt();
    QStringList shown;
    const QList<int> ids = vhostIdsOf(task, shown);
    KLOG(KD_LOG, KDebug::KDBG1) << "Attaching app" << appId << "to vhosts"
                                << QStringLiteral("(%1)").arg(shown.join(QStringLiteral(", ")));
    KDeplAppStatus status;
    status.loadByAppId(connection, _config->getNodeId(), appId);
    // As for detaching, an unknown id ends here with a log line and without an audit entry.
    if (status.app_status_id < 0) {
        KLOG(KD_LOG, KDebug::KERROR) << "applicationAttachVhost:: Could not find an application with id" << appId
                                     << "for node" << _config->getNodeId();
        return;
    }
    const QString baseUrl = status.version.app.base_url;
    writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    try {
        for (int id : ids) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Attaching app" << appId << "to vhost" << id;
            status.version.app.updateVhostStatus(connection, appId, id, _config->getNodeId(), "ATTACHING", QString());
            // The last argument puts the restart off, so that the one after the loop covers all
            // vhosts of the task.
            doAttachAppToVhost(status, id, connection, false, true);
        }
        doRestartWebserver(connection, status.version.descriptor.getIgnoreFailures(), false);
        // doAttachAppToVhost wrote ATTACHED before the restart; written again here, the final
        // state follows the restart.
        for (int id : ids)
            status.version.app.updateVhostStatus(connection, appId, id, _config->getNodeId(), "ATTACHED", QString());
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
    } catch (const KException& e) {
        // The exception stops here. Each vhost of the task gets ATTACH_ERROR with the same reason,
        // also one that was attached before the failure.
        for (int id : ids)
            status.version.app.updateVhostStatus(connection, appId, id, _config->getNodeId(), "ATTACH_ERROR",
                                                 QString::fromLocal8Bit(e.what()));
        writeAudit(task, baseUrl, NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED);
    }
}

void KDDeploymentManager::doRemoveRules(const KDeplAppStatus& status)
{
    // The other nodes return before a database is opened, so one node deletes the application's
    // rules.
    if (status.version.descriptor.run_once_node_id != _config->getNodeId())
        return;
    const NCADatabaseConfig settings(KD_LOG, _config->getInstallDir(), _config->getDataDir());
    // The value is in milliseconds: on SQLite a connection waits up to 15 seconds for a lock
    // before it reports that the database is busy. Other databases get no extra option.
    const bool sqlite = settings.dbType == QLatin1String("SQLITE");
    KovoDbInitData initData(settings, sqlite ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(15000) : QString());
    // The pool is given a pointer to initData, so initData has to be declared first and is
    // destroyed last; the connection goes before the pool it came from.
    KDb pool(&initData);
    KDbConnectionPtr connection = pool.getTemporaryConnection();
    const int appId = status.version.app.app_id;
    kdCommitRetry(connection, [&] { AppRule::deleteByAppId(appId, connection); });
}
