#include "KClusterDaemon.h"

#include "APDStatsLog.h"
#include "APD_NCAStatusReporter.h"
#include "KDDetectAppsObject.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDStopSignalsBlocked.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KDeplDbInitData.h"
#include "KDeplLib.h"
#include "KDeplLibStatus.h"
#include "KDeplLibVersion.h"
#include "KDeplPackageEntry.h"
#include "KDeplTask.h"
#include "KDTaskHandler.h"
#include "KDbMysqlLock.h"
#include "KDbGuard.h"
#include "KDbMysqlClientWait.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KStatusReporter.h"
#include "KovoDbFiles.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QMutexLocker>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <unistd.h>

std::atomic<bool> KClusterDaemon::_shouldReloadConfig(false);
QSemaphore apdReloadBegan(0);
QSemaphore apdNormalOperation(0);
bool deployedDefaultLibraries = false;
QDateTime lastDetectedApps;

namespace
{
const QString SQLITE = QStringLiteral("QSQLITE");

bool isClusterDriver(const QString& driver)
{
    return driver == QLatin1String("QMYSQL") || driver == QLatin1String("DRIZZLE");
}

/// The deployment database holds password parameters and whole packages: it
/// is made for the owner and the web server's group only (the GUI reads it),
/// before SQLite would make it with the process's umask. A file left
/// readable by everyone by an older installation loses the others' access.
void prepareSqliteFile(const QString& path, int httpdGid)
{
    const KovoDbFiles::Form form = KovoDbFiles::freshForm(QFileInfo(path).fileName(), uid_t(-1), gid_t(-1), 0, httpdGid);
    if (!KFileUtils::createFileIfMissing(path, form.mode, form.gid)) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Cannot create the database file" << path << ":" << std::strerror(errno);
        return;
    }
    KFileUtils::withdrawOthersAccess(path);
}
} // namespace

KClusterDaemon::KClusterDaemon(QCoreApplication* application, int argc, char** argv)
    : KService(application, QStringLiteral("Kovo Deployement daemon"), argc, argv, true, true),
      _config(nullptr),
      _db(nullptr),
      _ncaStatusReporter(nullptr),
      _appsDetector(nullptr),
      _prepareForUninstall(false)
{
    KDbMysqlClientWait::install();
    // A statement of the deployment daemon's own takes well under a second
    // on a busy node, and may wait up to the busy time-out for a lock.
    KDbGuard::install(60000);
}

KClusterDaemon::~KClusterDaemon()
{
    if (_statusReporter) {
        _statusReporter->stop();
        delete _statusReporter;
    }
    delete _ncaStatusReporter;
    delete _appsDetector;
    doCleanup();
}

namespace
{
struct ApdCommandLine
{
    bool named = false; ///< an ini file was given
    bool prepareForUninstall = false;
    QString iniFile;
};

/// Help and version end the process with 0, a parse error with 1 (the
/// parser exits); options alone print the help and name no ini file, and
/// words after the ini file name none either.
ApdCommandLine parseCommandLine(int argc, char** argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kovo Deployment Daemon"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("iniFile"), QStringLiteral("ini file"));
    const QCommandLineOption uninstall(QStringLiteral("prepareForUninstall"),
                                       QStringLiteral("Prepare deployed apps for Kovo Server uninstall"));
    const QCommandLineOption cli(QStringLiteral("cli"),
                                 QStringLiteral("Process the queued deployment tasks of this node, then exit"));
    parser.addOption(uninstall);
    parser.addOption(cli);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    parser.process(arguments);
    ApdCommandLine result;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return result;
    }
    // The command line has one ini file: a second word is a mistake (a path
    // with an unquoted blank, an option without its dashes), refused as the
    // parser refuses an unknown option.
    if (positional.size() > 1) {
        const QString error = QStringLiteral("%1: Unexpected argument '%2'.\n")
                                  .arg(QCoreApplication::applicationName(), positional.at(1));
        std::fputs(error.toLocal8Bit().constData(), stderr);
        return result;
    }
    result.named = true;
    result.prepareForUninstall = parser.isSet(uninstall);
    result.iniFile = parser.positionalArguments().first();
    return result;
}
} // namespace

QString KClusterDaemon::iniFileProblem(const QString& iniFile)
{
    return KovoServerInfo::daemonIniProblem(
        iniFile, QStringLiteral("apd.ini"),
        {QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"), QStringLiteral("etc/KovoGlobalDirectives.ini")});
}

bool KClusterDaemon::checkCommandLine()
{
    // No argument at all ends the program with 1 and no word, as the
    // command line is defined.
    if (_argCount <= 1)
        return false;
    const ApdCommandLine commandLine = parseCommandLine(_argCount, _args.data());
    if (!commandLine.named)
        return false;
    const QString problem = iniFileProblem(commandLine.iniFile);
    if (!problem.isEmpty()) {
        KLOG(KD_LOG, KDebug::KERROR) << "KClusterDaemon::serviceInit" << problem;
        return false;
    }
    return true;
}

bool KClusterDaemon::serviceInit(int argc, char** argv)
{
    if (argc <= 1)
        return false;
    try {
        const ApdCommandLine commandLine = parseCommandLine(argc, argv);
        if (!commandLine.named)
            return false;
        const QString problem = iniFileProblem(commandLine.iniFile);
        if (!problem.isEmpty())
            throw KException(problem);
        _prepareForUninstall = commandLine.prepareForUninstall;
        _iniFile = commandLine.iniFile;
        _config = new KDConfig(_iniFile);

        KDDeploymentManager* manager = KDDeploymentManager::instance();
        doReloadConfiguration();
        _shouldReloadConfig = false;
        KovoServerInfo::warnAboutSharedFolderGroups(_config->getInstallDir(), unsigned(_config->getHttpdGid()), KD_LOG);
        // What a killed run left in the temporary directory goes before any new work.
        _scratch.start(_config->getTempDir(), !_config->getCreateEnvFile());
        KovoDbSQliteInfo::get(_config->getInstallDir());
        if (!manager->cliMode) {
            // Made now that the application object exists: its watcher needs
            // the main thread's event dispatcher.
            _appsDetector = new KDDetectAppsObject;
            _appsDetector->doInitialize(*_config);
            _hooks.detectApplications = [this](KDbConnectionPtr connection) { _appsDetector->rescan(connection); };
            _ncaStatusReporter = new APD_NCAStatusReporter(KD_LOG, _iniFile, _appsDetector, *_config);
            // The loop releases the semaphores as it begins and ends the reload.
            _ncaStatusReporter->setReloadHandshake([] { _shouldReloadConfig = true; }, &apdReloadBegan,
                                                   &apdNormalOperation);
        }
        return true;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "KClusterDaemon::serviceInit" << e.what();
        sayOnTerminal(KD_LOG, QString::fromLatin1(e.what()));
        return false;
    }
}

int KClusterDaemon::serviceMain(int, char**)
{
    _logStream = KD_LOG;
    const bool cliMode = KDDeploymentManager::instance()->cliMode;
    KLOG(KD_LOG, KDebug::KNOTICE) << "Starting up...";
    if (cliMode)
        KLOG(KD_LOG, KDebug::KDBG1) << "Worknig in CLI mode";
    if (_prepareForUninstall) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Preparing for uninstall...";
        return 0;
    }
    // Outside command-line mode the run ends in serviceShutdown: returning
    // or throwing here means the start failed, and the workers it began end
    // before the process does.
    const auto stopStartedWorkers = qScopeGuard([this] { stopWorkers(); });
    if (!cliMode) {
        // The workers never see a stop signal: it reaches the main thread.
        const KDStopSignalsBlocked blocked;
        if (_db)
            startStatusReporter();
        if (_ncaStatusReporter)
            _ncaStatusReporter->startServer("nca_apd");
        _statistics.start(*_config);
    }
    if (!_db) {
        sayOnTerminal(KD_LOG, _loadFailure.isEmpty() ? QStringLiteral("Failure during initialization") : _loadFailure);
        KLOG(KD_LOG, KDebug::KERROR) << "Failure during initialization";
        KLOG(KD_LOG, KDebug::KERROR) << "Going down";
        // A daemon that never worked must not end as if it had.
        _startupFailed = true;
        return 1;
    }
    if (::chdir(QFile::encodeName(_config->getTempDir()).constData()) != 0) {
        // The working directory only matters to relative paths of later work.
    }
    runLoop();
    return 0;
}

void KClusterDaemon::startStatusReporter()
{
    _statusReporter = new KStatusReporter;
    try {
        _statusReporter->setConf(*_config);
    } catch (const KException& e) {
        // A database away at the start: the reporter runs all the same and
        // writes the row on its cycle once the database is back.
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot write the node's status yet, the status reporter tries again:"
                                     << e.what();
        // Its first write is the daemon's first use of the database.
        sayDatabaseUnreachable(KD_LOG, QString::fromLatin1(e.what()));
    }
    _statusReporter->start();
    _hooks.configReloaded = [this](const KDConfig& config) { _statusReporter->setConf(config); };
    _hooks.vhostsUpdate = [this] { _statusReporter->requestVhostsUpdate(); };
}

void KClusterDaemon::runLoop()
{
    for (;;) {
        const PassResult result = doPass();
        if (result == PassEndsProgram)
            return;
        // An interval of 0 (or a value that is not a number) must not spin.
        const qint64 seconds =
            result == PassFailed ? 1 : qBound<qint64>(1, _config ? _config->getTasksCheckInterval() : 1, 1000);
        waitForSignals(int(seconds * 1000));
    }
}

KClusterDaemon::PassResult KClusterDaemon::doPass()
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    const bool cliMode = manager->cliMode;
    bool reloading = false;
    bool opening = false;
    try {
        if (_shouldReloadConfig) {
            apdReloadBegan.release();
            doReloadConfiguration();
            if (!cliMode && _hooks.configReloaded && _config)
                _hooks.configReloaded(*_config);
            lastDetectedApps = QDateTime();
            reloading = true;
        }
        if (!_db || !_config)
            throw KException("the deployment database is not configured");

        opening = true;
        KDbConnectionPtr connection = _db->getTemporaryConnection();
        opening = false;
        databaseReached();
        if (_connectionLost)
            KLOG(KD_LOG, KDebug::KNOTICE) << "Database connection restored";

        // The main thread has no other event loop: queued signals and the
        // file-system watcher are served here, once per pass.
        QCoreApplication::processEvents();
        const QDateTime now = QDateTime::currentDateTime();

        const qint64 interval = _config->getDefinedAppsDetectionInterval();
        if (!cliMode && _config->getDetectApps() && interval != 0) {
            // Unsigned: a clock set back counts as time elapsed.
            const bool due = lastDetectedApps.isNull() ||
                             quint64(lastDetectedApps.secsTo(now)) > quint64(interval) * 60u;
            if (due && !KDeplTask::exists(connection, _config->getNodeId())) {
                if (_hooks.detectApplications)
                    _hooks.detectApplications(connection);
                lastDetectedApps = now;
            }
        }

        const bool upgraded = _firstPass && checkIfThisIsAnUpgradeFrom6orLater();
        doDefaultLibraries(connection, upgraded);

        if (reloading) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Resuming operations after conf reload";
            apdNormalOperation.release();
        }
        if (!doTaskStep(connection))
            return PassEndsProgram;
        if (reloading) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Marking done reloading";
            _shouldReloadConfig = false;
        }
        manager->node().updateDownloadData(connection);
    } catch (const KException& e) {
        // A database that stays away is reported once, until it is back.
        if (!(opening && _connectionLost)) {
            KLOG(KD_LOG, KDebug::KERROR) << "Can't establish connection to the database." << e.what();
            KLOG(KD_LOG, KDebug::KERROR) << "This error will no longer be reported";
            sayDatabaseUnreachable(KD_LOG, QString::fromLatin1(e.what()));
        }
        if (cliMode)
            return PassEndsProgram;
        _connectionLost = true;
        return PassFailed;
    }
    _connectionLost = false;
    _firstPass = false;
    return PassDone;
}

bool KClusterDaemon::doTaskStep(KDbConnectionPtr connection)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    try {
        KDeplTask task;
        task.node_id = _config->getNodeId();
        task.load(connection);
        if (task.task_id == -1) {
            if (manager->cliMode) {
                if (!manager->node().hasRunningDownloads()) {
                    // The pass collects downloads after its task step: one that ended
                    // since the last pass is recorded now, or its row would stay
                    // "downloading" for good.
                    manager->node().updateDownloadData(connection);
                    KLOG(KD_LOG, KDebug::KDBG1) << "CLI: No more tasks. Going down";
                    return false;
                }
            }
        } else {
            // Stored before the work: a task cut short by a crash comes back
            // as already tried.
            ++task.task_executions_count;
            task.update(connection);
            KLOG(KD_LOG, KDebug::KDBG2) << "Received task type: " + QString::fromUtf8(task.type)
                                        << QStringLiteral("try %1").arg(task.task_executions_count);
            doProcessRequest(connection, task);
            const bool aboutApplication = !task.task_descriptor.base_url.isEmpty();
            task.remove(connection);
            if (!manager->cliMode && aboutApplication && _hooks.vhostsUpdate)
                _hooks.vhostsUpdate();
            lastDetectedApps = QDateTime();
        }
        _taskStepFailures = 0;
    } catch (const KException& e) {
        // A queue that cannot be read is reported every 31st pass only; a
        // run from the command line reports it at once, as it ends with it.
        if (++_taskStepFailures > 30 || manager->cliMode) {
            KLOG(KD_LOG, KDebug::KERROR) << "[kclusterdaemon:serviceMain]" << e.what() << "."
                                         << (connection ? connection->lastError().text() : QString());
            _taskStepFailures = 0;
        }
        if (manager->cliMode)
            return false;
    }
    return true;
}

void KClusterDaemon::doProcessRequest(KDbConnectionPtr connection, KDeplTask& task)
{
    if (task.type == KDeplTask::RELOAD_CONFIG) {
        _shouldReloadConfig = true;
        return;
    }
    KDTaskHandler handler;
    const int attempts = _config ? _config->getRetryCount() : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            handler.processRequest(task, connection);
            return;
        } catch (const KException& e) {
            KLOG(KD_LOG, KDebug::KERROR) << task.type << "error:" << e.what();
            // A stop that gave the cluster's server up ends the task here:
            // each further try would fail at its first statement, after
            // running again whatever comes before it.
            if (KDbMysqlWait::givenUp())
                return;
            if (attempt < attempts)
                KLOG(KD_LOG, KDebug::KNOTICE) << "Will retry to process" << task.type << "task";
        }
    }
}

bool KClusterDaemon::checkIfThisIsAnUpgradeFrom6orLater() const
{
    const QDir install(_config->getInstallDir());
    for (const QFileInfo& entry : install.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort)) {
        if (entry.fileName().contains(QLatin1String("etc-"))) {
            KLOG(KD_LOG, KDebug::KDBG1) << "checkIfThisIsAnUpgradeFrom6orLater: Upgrading from version"
                                        << entry.fileName().mid(4);
            KLOG(KD_LOG, KDebug::KDBG2) << "Backup from >= 6.x found";
            return true;
        }
    }
    return false;
}

namespace
{
/// The rows of a query, counted by stepping through them.
int countRows(KDbConnectionPtr connection, const QString& statement)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    bool done = false;
    try {
        done = query.exec(statement);
    } catch (const KException&) {
        done = false;
    }
    if (!done)
        throw KException(QStringLiteral("Failed to execute query: %1").arg(query.lastError().text()));
    int rows = 0;
    while (query.next())
        ++rows;
    return rows;
}

int getNodesCount(KDbConnectionPtr connection)
{
    try {
        const int nodes =
            countRows(connection, QStringLiteral("select distinct(NODE_ID) from NCA_NODES where IS_DELETED = 0"));
        KLOG(KD_LOG, KDebug::KDBG1) << "There are" << nodes << "nodes in the cluster";
        return nodes;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "getNodesCount:" << e.what();
        return -1;
    }
}

int getPHPVersionsCount(KDbConnectionPtr connection)
{
    try {
        const int versions = countRows(connection, QStringLiteral("select distinct(PHPVERSION) from NCA_NODES_PROFILE"));
        KLOG(KD_LOG, KDebug::KDBG1) << "There are" << versions << "php versions in the cluster";
        return versions;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "getPHPVersionsCount:" << e.what();
        return 0;
    }
}
} // namespace

void KClusterDaemon::deployClusterDefaultLibraries(KDbConnectionPtr connection, int nodeId, bool upgraded)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    try {
        KLOG(KD_LOG, KDebug::KDBG2) << "Locking for default libraries check";
        KDbMysqlLock lock(connection, QStringLiteral("KOVO_DEFAULT_LIBS"), KD_LOG);
        lock.lock(120);
        bool first = false;
        if (KDeplLibVersion::getAllInstalledLibs(connection).isEmpty()) {
            if (getNodesCount(connection) == 1)
                first = true;
            else if (getPHPVersionsCount(connection) >= 2)
                first = true;
            else
                first = nodeId == 1 && getNextLibId(connection) == 1;
        }
        if (first) {
            KLOG(KD_LOG, KDebug::KNOTICE) << "First node to join cluster - will deploy default libraries if needed";
            manager->libraries().deployDefaultLibraries(connection);
        } else if (upgraded) {
            KLOG(KD_LOG, KDebug::KDBG1) << "Node starting after upgrade from version >= 6.x - will deploy default "
                                           "libraries and plugins if needed";
            manager->libraries().deployDefaultLibraries(connection);
            manager->plugins().deployDefaultPlugins(connection);
        } else {
            KLOG(KD_LOG, KDebug::KNOTICE) << "Not the first node to join cluster - will not deploy default libraries";
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot deploy cluster libraries:" << e.what();
    }
}

void KClusterDaemon::doDefaultLibraries(KDbConnectionPtr connection, bool upgraded)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    if (manager->cliMode) {
        KLOG(KD_LOG, KDebug::KDBG1) << "CLI mode: Will deploy default plugin if needed";
        manager->plugins().deployDefaultPlugins(connection);
        manager->moveDefaultPluginsKpks();
        return;
    }
    if (deployedDefaultLibraries)
        return;
    if (!connection->isSQlite()) {
        deployClusterDefaultLibraries(connection, _config->getNodeId(), upgraded);
    } else {
        // An error here ends the pass; the whole step runs again in the next one.
        if (getNextLibId(connection) == 1) {
            KLOG(KD_LOG, KDebug::KDBG2) << "First run on clean libraries db";
            manager->restoreDefaultLibrariesKpks();
            manager->restoreDefaultPluginsKpks();
        }
        KLOG(KD_LOG, KDebug::KDBG2) << "Will deploy default libraries if needed";
        manager->libraries().deployDefaultLibraries(connection);
        KLOG(KD_LOG, KDebug::KDBG2) << "Will deploy default plugin if needed";
        manager->plugins().deployDefaultPlugins(connection);
    }
    manager->moveDefaultLibrariesKpks();
    manager->moveDefaultPluginsKpks();
    deployedDefaultLibraries = true;
}

void KClusterDaemon::serviceShutdown()
{
    if (!_application || QThread::currentThread() != _application->thread()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Shutdown called from secondary thread, ignoring";
        return;
    }
    KLOG(KD_LOG, KDebug::KNOTICE) << "Shutting down...";
    stopWorkers();
    doCleanup();
    KService::serviceShutdown();
}

void KClusterDaemon::stopWorkers()
{
    if (KDDeploymentManager::instance()->cliMode)
        return;
    if (_statusReporter)
        _statusReporter->signalStop();
    if (_ncaStatusReporter)
        _ncaStatusReporter->signalStop();
    try {
        _statistics.stop();
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Failed to stop the statistics threads:" << e.what();
    }
    if (_statusReporter) {
        _statusReporter->stop();
        delete _statusReporter;
        _statusReporter = nullptr;
    }
    delete _ncaStatusReporter;
    _ncaStatusReporter = nullptr;
}

void KClusterDaemon::doCleanup()
{
    // The manager outlives this daemon: it must not keep the configuration.
    if (_config && KDDeploymentManager::instance()->config() == _config)
        KDDeploymentManager::instance()->initialize(nullptr);
    delete _config;
    _config = nullptr;
    delete _db;
    _db = nullptr;
}

void KClusterDaemon::doReloadConfiguration()
{
    KLOG(KD_LOG, KDebug::KNOTICE) << "Reloading configuration...";
    try {
        KDDeploymentManager* manager = KDDeploymentManager::instance();
        const QString oldDriver = _config->getDbType();
        _config->setCliMode(manager->cliMode);
        KLOG(KD_LOG, KDebug::KDBG1) << "Database configuration:";
        _config->loadINISettings();
        KDb::KDbLog = KD_LOG;
        KovoDbSQliteInfo::setLogStream(KD_LOG);
        KSafeSqlQuery::initDebugMode(_config->getInstallDir());
        KDbGuard::setWebServerGroup(gid_t(_config->getHttpdGid()));
        // A package file is the GUI's: read and removed only as its user could.
        KDeplPackageEntry::setWebServerUser(uid_t(_config->getHttpdUid()), gid_t(_config->getHttpdGid()));
        const QString newDriver = _config->getDbType();
        KLOG(KD_LOG, KDebug::KDBG1) << "Reloading from" << oldDriver << "to" << newDriver;

        bool databaseChanged = false;
        if (oldDriver == SQLITE && isClusterDriver(newDriver)) {
            KLOG(KD_LOG, KDebug::KNOTICE) << "Joining cluster at" << _config->getDbHostName();
            deleteSingleServerData();
            databaseChanged = true;
        } else if (isClusterDriver(oldDriver) && newDriver == SQLITE) {
            KLOG(KD_LOG, KDebug::KNOTICE) << "Leaving cluster";
            databaseChanged = true;
        }

        doCreateDatabase();
        manager->initialize(_config);

        // The statistics threads never run in command-line mode; a move
        // between databases there does not start them.
        if (databaseChanged && !manager->cliMode) {
            KLOG(STATS_LOG, KDebug::KDBG1) << "Restarting statistics module";
            _statistics.restart(*_config);
            KLOG(STATS_LOG, KDebug::KDBG1) << "Restarted statistics module";
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "KClusterDaemon::doReloadConfiguration" << e.what();
        _loadFailure = QString::fromLatin1(e.what());
    }
}

void KClusterDaemon::deleteSingleServerData()
{
    // The node's applications and libraries were deployed for the single
    // server; the cluster deploys its own.
    try {
        if (!_db)
            throw KException("the single server's database was never opened");
        KLOG(KD_LOG, KDebug::KDBG1) << "Deleting all libraries data from single server";
        std::list<KDeplLibStatus> libraries;
        {
            KDbConnectionPtr connection = _db->getConnection();
            libraries = KDeplLibStatus::getByNodeId(connection, 0);
        }
        for (KDeplLibStatus& status : libraries) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Deleting" << status.version.name;
            status.remove(_db->getConnection());
        }
        KDDeploymentManager* manager = KDDeploymentManager::instance();
        manager->deleteLibsData(_db->getConnection());
        manager->restoreDefaultLibrariesKpks();
        deployedDefaultLibraries = false;

        KLOG(KD_LOG, KDebug::KDBG1) << "Deleting all application data from single server";
        KDbConnectionPtr connection = _db->getConnection();
        for (KDeplAppStatus& status : KDeplAppStatus::getAllByNodeId(connection, 0)) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Deleting" << status.version.app.getUserAppName();
            status.remove(connection);
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Deleting all application data from single server:" << e.what();
    }
}

void KClusterDaemon::doCreateDatabase()
{
    delete _db;
    _db = nullptr;
    {
        const KDeplDbInitData settings(_config);
        _db = new KDb(const_cast<KDeplDbInitData*>(&settings));
    }
    // The node's own file holds the deployment information the workers read,
    // also in a cluster: it gets its tables in either mode.
    const QString file = KDeplDbInitData::sqliteFile(_config->getDataDir());
    prepareSqliteFile(file, _config->getHttpdGid());
    if (_config->getDbType() == SQLITE) {
        KDbConnectionPtr connection;
        try {
            connection = _db->getConnection();
        } catch (const KException&) {
            // A pool that cannot open its file (a file that is no database,
            // a directory) serves no pass: without it the start ends, and a
            // reload leaves the loop waiting for the next one.
            delete _db;
            _db = nullptr;
            throw;
        }
        QSqlDatabase db = connection->getDatabase();
        QSqlQuery(db).exec(QStringLiteral("pragma synchronous = off;"));
        QSqlQuery(db).exec(QStringLiteral("pragma temp_store = memory;"));
        createSqliteTables(db);
        return;
    }
    const QString name = QStringLiteral("apd_node_file");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        const bool opened = KDbGuard::open(db);
        const QString problem = opened ? KDb::sqliteFileProblem(db) : QString();
        if (opened && problem.isEmpty())
            createSqliteTables(db);
        else if (opened)
            KLOG(KD_LOG, KDebug::KERROR) << problem;
        else
            KLOG(KD_LOG, KDebug::KERROR) << "Cannot open the node's database file" << file << ":" << db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void KClusterDaemon::createSqliteTables(QSqlDatabase& db) const
{
    const QString scriptPath =
        QStringLiteral("%1/share/deployment_sqlite_create_database.sql").arg(_config->getInstallDir());
    QFile script(scriptPath);
    if (!script.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Unable to read schema creation file at %1").arg(scriptPath));
    // The script only creates what is missing, so it runs on every start;
    // a statement that still fails means a broken schema and is reported.
    for (const QString& statement : KovoDbSQliteInfo::splitSqlScript(script.readAll())) {
        QSqlQuery query(db);
        if (!query.exec(statement))
            KLOG(KD_LOG, KDebug::KERROR) << "Schema statement failed:" << query.lastError().text() << "in"
                                         << KSafeSqlQuery::forMessage(statement).left(200);
    }
}

int getNextLibId(KDbConnectionPtr connection)
{
    // Inside a caller's transaction the probe could only be undone with the
    // caller's own work.
    if (!connection || connection->isInTransaction())
        return 0;
    try {
        // The row only shows which id the table would hand out; it never
        // stays: the transaction is never committed.
        KDbTransaction transaction(connection.Get());
        KDeplLib probe;
        probe.save(connection);
        return probe.lib_id;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KDBG1) << "getNextLibId:" << e.what();
        return 0;
    }
}
