#include "KClusterDaemon.h"

#include "APDStatsLog.h"
#include "APD_NCAStatusReporter.h"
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
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sys/stat.h>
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
    const unsigned int group = httpdGid > 0 ? unsigned(httpdGid) : unsigned(-1);
    if (!KFileUtils::createFileIfMissing(path, 0660, group)) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Cannot create the database file" << path << ":" << std::strerror(errno);
        return;
    }
    struct stat info;
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &info) == 0 && (info.st_mode & 0007) != 0)
        ::chmod(native.constData(), info.st_mode & 0770);
}
} // namespace

KClusterDaemon::KClusterDaemon(QCoreApplication* application, int argc, char** argv)
    : KService(application, QStringLiteral("Kovo Deployement daemon"), argc, argv, true, true),
      _config(nullptr),
      _db(nullptr),
      _ncaStatusReporter(nullptr),
      _prepareForUninstall(false)
{
}

KClusterDaemon::~KClusterDaemon()
{
    delete _ncaStatusReporter;
    doCleanup();
}

bool KClusterDaemon::serviceInit(int argc, char** argv)
{
    if (argc <= 1)
        return false;
    try {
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
        // Help and version end the process with 0, a parse error with 1.
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        parser.process(arguments);
        if (parser.positionalArguments().isEmpty()) {
            // Options alone name no configuration to read.
            std::fputs(qPrintable(parser.helpText()), stderr);
            return false;
        }
        _prepareForUninstall = parser.isSet(uninstall);
        _iniFile = parser.positionalArguments().first();
        _config = new KDConfig(_iniFile);

        KDDeploymentManager* manager = KDDeploymentManager::instance();
        doReloadConfiguration();
        _shouldReloadConfig = false;
        KovoDbSQliteInfo::get(_config->getInstallDir());
        if (!manager->cliMode) {
            _ncaStatusReporter = new APD_NCAStatusReporter(KD_LOG, _iniFile, *_config);
            // The loop releases the semaphores as it begins and ends the reload.
            _ncaStatusReporter->setReloadHook([] {
                _shouldReloadConfig = true;
                apdReloadBegan.tryAcquire(1, 120000);
                apdNormalOperation.tryAcquire(1, 240000);
            });
        }
        return true;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "KClusterDaemon::serviceInit" << e.what();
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
    if (!cliMode) {
        // The workers never see a stop signal: it reaches the main thread.
        const KDStopSignalsBlocked blocked;
        if (_ncaStatusReporter)
            _ncaStatusReporter->startServer("nca_apd");
        _statistics.start(*_config);
    }
    if (!_db) {
        KLOG(KD_LOG, KDebug::KERROR) << "Failure during initialization";
        KLOG(KD_LOG, KDebug::KERROR) << "Going down";
        _statistics.stop();
        return 0;
    }
    if (::chdir(QFile::encodeName(_config->getTempDir()).constData()) != 0) {
        // The working directory only matters to relative paths of later work.
    }
    runLoop();
    return 0;
}

void KClusterDaemon::runLoop()
{
    if (KDDeploymentManager::instance()->cliMode)
        return;
    for (;;) {
        if (_shouldReloadConfig) {
            apdReloadBegan.release();
            doReloadConfiguration();
            _shouldReloadConfig = false;
            apdNormalOperation.release();
        }
        QCoreApplication::processEvents();
        // An interval of 0 (a value that is not a number) must not spin.
        const qint64 seconds = qMax<qint64>(1, _config->getTasksCheckInterval());
        waitForSignals(int(qMin<qint64>(seconds, 1000) * 1000));
    }
}

void KClusterDaemon::serviceShutdown()
{
    if (!_application || QThread::currentThread() != _application->thread()) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Shutdown called from secondary thread, ignoring";
        return;
    }
    KLOG(KD_LOG, KDebug::KNOTICE) << "Shutting down...";
    if (!KDDeploymentManager::instance()->cliMode) {
        if (_ncaStatusReporter)
            _ncaStatusReporter->signalStop();
        _statistics.stop();
        delete _ncaStatusReporter;
        _ncaStatusReporter = nullptr;
    }
    doCleanup();
    KService::serviceShutdown();
}

void KClusterDaemon::doCleanup()
{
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
    if (_config->getDbType() != SQLITE)
        return;

    const QString file = KDeplDbInitData::sqliteFile(_config->getDataDir());
    prepareSqliteFile(file, _config->getHttpdGid());
    KDbConnectionPtr connection = _db->getConnection();
    QSqlDatabase db = connection->getDatabase();
    QSqlQuery(db).exec(QStringLiteral("pragma synchronous = off;"));
    QSqlQuery(db).exec(QStringLiteral("pragma temp_store = memory;"));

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
                                         << statement.left(200);
    }
}

int getNextLibId(KDbConnectionPtr connection)
{
    if (!connection)
        return 0;
    try {
        // The row only shows which id the table would hand out; it never stays.
        connection->beginTransaction();
        KDeplLib probe;
        probe.save(connection);
        connection->rollback();
        return probe.lib_id;
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KDBG1) << "getNextLibId:" << e.what();
        connection->rollback();
        return 0;
    }
}
