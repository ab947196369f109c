#include "KDDeploymentManager.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDEngineOperations.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"
#include "KException.h"
#include "KGlobals.h"
#include "KJSONRoot.h"
#include "NCAAuditWriter.h"
#include "NCATaskInserter.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace
{
const int kStatusAttempts = 10;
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
    const bool callersTransaction = connection && connection->isInTransaction();
    for (int attempt = 1;; ++attempt) {
        try {
            if (connection && !callersTransaction)
                connection->beginTransaction();
            row.status = newStatus;
            row.last_message = message;
            row.updateStatus(connection);
            if (connection && !callersTransaction)
                connection->commit();
            return;
        } catch (const KException& e) {
            KLOG(KD_LOG, KDebug::KERROR) << "Commit error:" << e.what();
            // Also after the last attempt: a transaction of its own is never left open.
            if (connection && !callersTransaction)
                connection->rollback();
            if (attempt >= kStatusAttempts)
                throw;
            ::sleep(1);
        }
    }
}

void logStatusChange(const QString& name, const char* words, const QByteArray& newStatus, const QString& message)
{
    if (message.isEmpty())
        KLOG(KD_LOG, KDebug::KDBG1) << "Updating" << name << words << newStatus;
    else
        KLOG(KD_LOG, KDebug::KDBG1) << "Updating" << name << words << newStatus << "with the message" << message;
}
} // namespace

KDDeploymentManager* KDDeploymentManager::instance()
{
    static KDDeploymentManager* manager = new KDDeploymentManager;
    return manager;
}

KDDeploymentManager::KDDeploymentManager() : _operations(new KDEngineOperations)
{
    serviceScripts[KOVO_SERVICE_MONITOR] = QStringLiteral("eventd.sh");
    serviceScripts[KOVO_SERVICE_JOBQUEUE] = QStringLiteral("taskd.sh");
    serviceScripts[KOVO_SERVICE_SESSD] = QStringLiteral("sessd.sh");
}

void KDDeploymentManager::initialize(KDConfig* config)
{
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
    _operations = operations ? std::move(operations) : std::unique_ptr<KDEngineOperations>(new KDEngineOperations);
}

// --- Task operations -----------------------------------------------------------------------

void KDDeploymentManager::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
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

void KDDeploymentManager::applicationAttachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->applicationAttachVhost(task, connection);
}

void KDDeploymentManager::applicationDetachVhost(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->applicationDetachVhost(task, connection);
}

void KDDeploymentManager::applicationDefined(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->applicationDefined(task, connection);
}

void KDDeploymentManager::applicationUndefined(KDeplTask& task, KDbConnectionPtr connection)
{
    _operations->applicationUndefined(task, connection);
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

namespace
{
// The default server's marker is no valid host name for QUrl; inside a
// parsed URL it is kept as a name of the reserved top-level domain
// "invalid", which no real host can have.
const QString kDefaultServerHost = QStringLiteral("default-server.invalid");
} // namespace

QUrl KDDeploymentManager::parseUrl(const QString& url)
{
    QString parsable = url;
    parsable.replace(KD_DEFAULT_SERVER, kDefaultServerHost);
    return QUrl(parsable, QUrl::TolerantMode);
}

QString KDDeploymentManager::urlText(const QUrl& url)
{
    if (url.host() != kDefaultServerHost)
        return url.toString();
    QString text = url.toString();
    return text.replace(text.indexOf(kDefaultServerHost), kDefaultServerHost.size(), KD_DEFAULT_SERVER);
}

bool KDDeploymentManager::isDefaultServer(const QUrl& url)
{
    return url.host().isEmpty() || url.host() == kDefaultServerHost;
}

QString KDDeploymentManager::pathFromUrl(const QString& url)
{
    const QUrl parsed = parseUrl(url);
    // The directory the alias writer keeps the application's configuration in.
    QString directory;
    if (isDefaultServer(parsed))
        directory = QStringLiteral("http/__default__/0");
    else
        directory = QStringLiteral("%1/%2/%3")
                        .arg(parsed.scheme(), parsed.host())
                        .arg(parsed.port(parsed.scheme() == QLatin1String("https") ? 443 : 80));
    return directory + parsed.path(QUrl::FullyDecoded);
}

QUrl KDDeploymentManager::adjustUrlToVhost(const QString& url, QSharedPointer<NCAVhost> vhost) const
{
    QUrl parsed = parseUrl(url);
    if (!vhost)
        return parsed;
    parsed.setScheme(vhost->IS_SSL ? QStringLiteral("https") : QStringLiteral("http"));
    parsed.setPort(vhost->bindings.isEmpty() ? -1 : vhost->bindings.first().PORT);
    parsed.setHost(vhost->IS_DEFAULT ? kDefaultServerHost : vhost->NAME, QUrl::DecodedMode);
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

// --- Requests to the node agent ------------------------------------------------------------

bool KDDeploymentManager::queueNodeTask(KDbConnectionPtr connection, int taskType, const QByteArray& extraData,
                                        int waitSeconds)
{
    NCATaskInserter inserter(KD_LOG);
    inserter.setTaskType(taskType);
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
    const int timeout = _config ? _config->getWebServerRestartTimeout() : 60;
    KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager::doRestartWebserver() Restarting the web server";
    bool stillQueued = queueNodeTask(connection, kTaskRestartWebServer, QByteArray(), timeout);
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
