#include "KDDeploymentManager.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDPackageHandler.h"
#include "KDScriptsExecutor.h"
#include "KException.h"
#include "KFileUtils.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// --- Hook scripts --------------------------------------------------------------------------

namespace
{
const QString kEnvironmentFile = QStringLiteral("/apd/Environment");

/// Package variables that would change which programs or libraries the
/// script's process loads, or which PHP configuration it reads.
bool isRefusedPackageVariable(const QString& name)
{
    return name.startsWith(QLatin1String("LD_")) || name == QLatin1String("PHPRC") || name == QLatin1String("PATH");
}
} // namespace

void createEnvironmentFile(const KDHookEnvironment& environment, const QString& tempDir)
{
    const QByteArray path = QFile::encodeName(tempDir + kEnvironmentFile);
    // It holds parameter values, passwords among them: the daemon's user
    // only, from the moment it exists.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    QFile file;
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
    environment << qMakePair(QStringLiteral("KS_RUN_ONCE_NODE"),
                             QString::fromLatin1(descriptor.run_once_node_id == _config->getNodeId() ? "1" : "0"));
    // nginx is named as itself; there is no version of it worth telling.
    const char* name = type == APACHE ? "APACHE" : type == NGINX ? "NGINX" : "IIS";
    const char* version = type == APACHE ? "2.2" : type == NGINX ? "1" : "7";
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_TYPE"), QString::fromLatin1(name));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_VERSION"), QString::fromLatin1(version));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_UID"), QString::number(uint(_config->getHttpdUid())));
    environment << qMakePair(QStringLiteral("KS_WEBSERVER_GID"), QString::number(uint(_config->getHttpdGid())));
}

void KDDeploymentManager::appendParameters(KDHookEnvironment& environment,
                                           const KDeplTaskDescriptor& descriptor) const
{
    for (auto it = descriptor.user_params.begin(); it != descriptor.user_params.end(); ++it)
        environment << qMakePair(QStringLiteral("KS_") + it.key().toUpper(), it.value());
}

void KDDeploymentManager::finishEnvironment(const KDHookEnvironment& environment) const
{
    if (_config->getCreateEnvFile())
        createEnvironmentFile(environment, _config->getTempDir());
}

namespace
{
void appendPackageVariables(KDHookEnvironment& environment, const KDPackageHandler& package)
{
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
    KDeplAppStatus previous;
    previous.loadByNextStatus(connection, status.app_status_id);
    if (previous.app_status_id >= 0) {
        environment << qMakePair(QStringLiteral("KS_PREVIOUS_APP_VERSION"),
                                 previous.version.descriptor.package_entry.version);
        environment << qMakePair(QStringLiteral("KS_PREVIOUS_APPLICATION_BASE_DIR"), previous.install_path);
    }
    appendParameters(environment, descriptor);
    QString libraryPath = serverInfo.getPHPLibsDir(QString());
    const QByteArray inherited = qgetenv("LD_LIBRARY_PATH");
    if (!inherited.isEmpty())
        libraryPath += QLatin1Char(':') + QString::fromLocal8Bit(inherited);
    environment << qMakePair(QStringLiteral("LD_LIBRARY_PATH"), libraryPath);
    appendPackageVariables(environment, package);
    finishEnvironment(environment);
    return environment;
}

KDHookEnvironment KDDeploymentManager::doPrepareLibraryEnvironment(KDeplLibStatus& status, KDPackageHandler& package,
                                                                   KDbConnectionPtr)
{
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
                                  KDPackageHandler& package, const KDeplTaskDescriptor& descriptor)
{
    const QString scriptsDir = package._scriptsDir;
    std::unique_ptr<KDScriptsExecutor> runner =
        hookRunnerFactory ? hookRunnerFactory()
                          : std::make_unique<KDScriptsExecutor>(serverInfo.getPHPCli(QString()),
                                                                serverInfo.getPHPIniPath(QString()));
    runner->timeout = quint64(std::max<qint64>(0, _config->getScriptsExecutionTimeout()));
    runner->uid = _config->getHttpdUid();
    runner->gid = _config->getHttpdGid();
    // What the script said, else why it failed.
    const auto run = [&](const QString& script, QString& failure) {
        runner->lastError.clear();
        if (runner->execPHPScript(script, environment, _config))
            return true;
        const QString output = runner->stdOut.trimmed();
        failure = output.isEmpty() ? runner->lastError.trimmed() : output;
        return false;
    };
    // A failure that stops the operation: its text goes to the status row of
    // the application as it is; the log of a node that deploys several
    // names the package and its version in front of it.
    const auto failed = [&package, &descriptor](const QString& text) {
        QString version;
        try {
            version = package.getApplicationVersion();
        } catch (const KException&) {
            // A package that cannot be read has no version to name.
        }
        QStringList parts;
        if (!descriptor.getUserAppName().isEmpty())
            parts << descriptor.getUserAppName();
        if (!version.isEmpty())
            parts << QStringLiteral("version ") + version;
        KLOG(KD_LOG, KDebug::KERROR)
            << (parts.isEmpty() ? text : parts.join(QLatin1Char(' ')) + QStringLiteral(": ") + text);
        return KException(text);
    };
    bool tolerated = false;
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
            if (tolerated)
                return false;
            throw failed(QStringLiteral("Server script %1 error: %2").arg(serverScript, failure));
        }
    }

    KLOG(KD_LOG, KDebug::KDBG1) << "Extracted package scripts are in" << scriptsDir;
    const QString packageScript = scriptsDir + QLatin1Char('/') + scriptName;
    if (scriptsDir.isEmpty() || !QFileInfo(packageScript).isFile()) {
        KLOG(KD_LOG, KDebug::KDBG2) << scriptName + QStringLiteral(" script was not found in package");
        return true;
    }
    KLOG(KD_LOG, KDebug::KDBG1) << "Executing" << scriptName;
    shareWithWebServer(scriptsDir);
    QString failure;
    if (run(packageScript, failure)) {
        KLOG(KD_LOG, KDebug::KDBG1) << QStringLiteral("Execution of ") + scriptName + QStringLiteral(" was successful");
        return true;
    }
    if (tolerated)
        return false;
    throw failed(QStringLiteral("%1 error: %2").arg(scriptName, failure));
}

void KDDeploymentManager::shareWithWebServer(const QString& scriptsDir) const
{
    // The unpacked scripts are the daemon's own (mode 0700); the hook runs as
    // the web server's user, which must read them, and nobody else may. The
    // scratch folder above them is the daemon's too: that group may only
    // pass through it.
    const int gid = _config->getHttpdGid();
    if (::geteuid() != 0 || gid <= 0)
        return;
    QString problem;
    const QString scratch = QFileInfo(scriptsDir).absolutePath();
    if (!KFileUtils::ensureOwnDirectory(scratch, 0710, unsigned(gid), &problem))
        KLOG(KD_LOG, KDebug::KWARNING) << "Cannot let the web server's group reach the hook scripts in" << scratch
                                       << ":" << problem;
    const auto share = [gid](const QString& path, mode_t mode) {
        const QByteArray native = QFile::encodeName(path);
        if (::lchown(native.constData(), uid_t(-1), gid_t(gid)) == 0)
            ::chmod(native.constData(), mode);
    };
    share(scriptsDir, 0750);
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
    const KDHookEnvironment environment = doPrepareEnvironment(status, package, connection);
    return runHook(scriptName, environment, package, status.version.descriptor);
}

bool KDDeploymentManager::executeLibraryDeploymentScript(KDeplLibStatus& status, KDbConnectionPtr connection,
                                                         KDPackageHandler& package, const QString& scriptName)
{
    const KDHookEnvironment environment = doPrepareLibraryEnvironment(status, package, connection);
    return runHook(scriptName, environment, package, status.version.descriptor);
}
