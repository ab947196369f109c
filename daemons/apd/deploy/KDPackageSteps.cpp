/*
 * Holds the static steps for turning a package file into a queued deployment and for reporting on
 * it. The package's row and bytes are stored together, and the descriptor this returns is what
 * queueDeploy saves as a task; openStored loads stored bytes again and unpacks them. No state is
 * kept here: the settings are fetched from the deployment manager on every call. Without a
 * configuration config() throws, whereas the audit and notification steps quietly do nothing.
 */
#include "KDPackageSteps.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDInstallPaths.h"
#include "KDNotifier.h"
#include "KDPackageHandler.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KDeplPackageEntry.h"
#include "KDeplTask.h"
#include "KDeplTaskDescriptor.h"
#include "KDeploymentInfo.h"
#include "KException.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>


namespace
{
const int kShortenAbove = 1024;
const int kShortenKeep = 300;

QString webServerName(const KDConfig& config)
{
    // Any type other than IIS and NGINX counts as apache.
    switch (config.getWebServerType()) {
    case IIS:
        return QStringLiteral("iis");
    case NGINX:
        return QStringLiteral("nginx");
    default:
        return QStringLiteral("apache");
    }
}
} // namespace

const KDConfig& KDPackageSteps::config()
{
    const KDConfig* config = KDDeploymentManager::instance()->config();
    if (!config)
        throw KException("The deployment manager has no configuration");
    return *config;
}

bool KDPackageSteps::isSafeName(const QString& text)
{
    // A leading dot and ".." are refused here because the character check below would let both
    // through: "1.2.0-b3" passes, while ".git" and "a..b" stop here and "a/b" fails in the loop.
    if (text.isEmpty() || text.startsWith(QLatin1Char('.')) || text.contains(QLatin1String("..")))
        return false;
    for (const QChar c : text) {
        // The ranges are compared by code unit because QChar::isLetter would also accept letters
        // outside ASCII.
        const ushort u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ||
                             u == '.' || u == '_' || u == '+' || u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

void KDPackageSteps::checkNameAndVersion(const QString& name, const QString& version)
{
    if (!isSafeName(name) || !isSafeName(version))
        throw KException(QStringLiteral("Refused package name or version \"%1\" \"%2\": not usable as a directory name")
                             .arg(name, version));
}

QString KDPackageSteps::libraryPathProblem(const QString& path)
{
    return KDInstallPaths::libraryProblem(librariesDir(), path);
}

QString KDPackageSteps::pluginPathProblem(const QString& path)
{
    return KDInstallPaths::pluginProblem(pluginsDir(), path);
}

QString KDPackageSteps::librariesDir()
{
    // With the applications in /srv/x/apps this gives /srv/x/libraries; cleanPath resolves the
    // ".." in the text alone, so the applications directory need not exist.
    return QDir::cleanPath(QDir(config().getAppsDir()).absolutePath() + QStringLiteral("/../libraries"));
}

QString KDPackageSteps::pluginsDir()
{
    return QDir::cleanPath(QDir(config().getAppsDir()).absolutePath() + QStringLiteral("/../plugins"));
}

std::unique_ptr<KDPackageHandler> KDPackageSteps::handlerFor(const QByteArray& bytes)
{
    const KDConfig& settings = config();
    return std::unique_ptr<KDPackageHandler>(
        new KDPackageHandler(bytes, QString(), settings.getTempDir(), !settings.getCreateEnvFile()));
}

std::unique_ptr<KDPackageHandler> KDPackageSteps::openStored(KDeplPackageEntry& entry, KDbConnectionPtr connection)
{
    // The bytes have to be loaded into the entry first, since the handler is made over them and
    // initData works on what it was given.
    entry.fillPackageData(connection);
    std::unique_ptr<KDPackageHandler> package = handlerFor(entry.getPackageData()._data);
    package->initData();
    return package;
}

QByteArray KDPackageSteps::readFile(const QString& path)
{
    QFile file(path);
    // An unreadable file and an empty one give the same empty result, so a caller can't tell them
    // apart.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

KDeplTaskDescriptor KDPackageSteps::storePackage(const KDPackageHandler::PackageMetaData& meta, const QByteArray& bytes,
                                                 const char* logoWords, KDbConnectionPtr connection)
{
    KDeplPackageEntry entry;
    entry.name = meta.name;
    entry.version = meta.version;
    entry.package_descriptor = meta.descriptor;
    entry.eula = meta.eula.toLocal8Bit();
    entry.logo = meta.logo;
    KLOG(KD_LOG, KDebug::KDBG3) << logoWords << entry.logo.size();
    // The row is saved first because the bytes are then filed under its package_id.
    entry.save(connection);
    entry.package_data._packageId = entry.package_id;
    entry.package_data._data = bytes;
    entry.savePackageData(connection);
    KDeplTaskDescriptor descriptor;
    descriptor.package_entry = entry;
    descriptor.user_params = meta.userParams;
    return descriptor;
}

void KDPackageSteps::queueDeploy(const KDeplTaskDescriptor& descriptor, KDbConnectionPtr connection)
{
    KDeplTask task;
    task.node_id = config().getNodeId();
    task.type = KDeplTask::DEPLOY;
    task.task_descriptor = descriptor;
    task.group_id = -1;
    task.audit_id = -1;
    task.save(connection);
}

void KDPackageSteps::inTransaction(KDbConnectionPtr connection, const std::function<void()>& work)
{
    // Without a connection the work runs bare, with no transaction around it.
    if (!connection) {
        work();
        return;
    }
    KDbTransaction transaction(connection.Get());
    // An exception from the work skips the commit and leaves through the transaction's destructor.
    work();
    transaction.commit();
}

void KDPackageSteps::writeAudit(int auditId, const QString& subject, int progress)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    if (manager->cliMode || !manager->auditWriter() || !manager->config())
        return;
    try {
        // The progress number is cast without a check, so callers must pass a value of
        // NCAAuditProgress::PROGRESS.
        manager->auditWriter()->write(NCAAuditProgress(auditId, manager->config()->getNodeId(), subject,
                                                       NCAAuditProgress::PROGRESS(progress)));
    } catch (const KException& e) {
        // The trail is a report: a failed write never fails the task.
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot write audit progress:" << e.what();
    }
}

void KDPackageSteps::notify(KDbConnectionPtr connection, int type, int severity)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    if (manager->config())
        KDNotifier(*manager->config(), manager->cliMode).notify(connection, type, severity);
}

void KDPackageSteps::removeLibraryInfo(const QList<int>& libVersionIds)
{
    const KDConfig& settings = config();
    KDeploymentInfo info(KovoServerInfo(settings.getInstallDir(), webServerName(settings)), KD_LOG, QString());
    for (int id : libVersionIds)
        info.removeLib(id);
}

QString KDPackageSteps::shortened(const QString& text)
{
    if (text.size() <= kShortenAbove)
        return text;
    // A text of 1025 characters comes back as 603 (300 + 3 + 300); one of 1024 is returned whole
    // above.
    return text.left(kShortenKeep) + QStringLiteral("...") + text.right(kShortenKeep);
}

QString KDPackageSteps::systemError()
{
    // Later library calls may overwrite errno, so this has to be called straight after the failure
    // being reported.
    return QString::fromLocal8Bit(std::strerror(errno));
}
