// The node daemon's run: start-up sequence, task polling loop, shutdown. These
// are members of NCA kept apart from its identity and database code.
#include "NCA.h"

#include "KDaemonPeer.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbGuard.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KGlobals.h"
#include "KReqbar.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "KovoDbFiles.h"
#include "KovoDbSQliteInfo.h"
#include "KMaintenanceThread.h"
#include "NCACommonDirectives.h"
#include "NCAComponentHandlers.h"
#include "NCAConfig.h"
#include "NCADbInitData.h"
#include "NCADirectiveTaskHandler.h"
#include "NCADirectives.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCAIdleEvent.h"
#include "NCALog.h"
#include "NCAMonitorRule.h"
#include "NCANetwork.h"
#include "NCANodeProfile.h"
#include "NCANodeStatus.h"
#include "NCATaskQueueWatch.h"
#include "NCAPHPExtensionsData.h"
#include "NCARestartManager.h"
#include "NCASchdulerThreadEnabler.h"
#include "NCASchedulerThread.h"
#include "KDaemonPidFile.h"
#include "NCAShutdownMarker.h"
#include "NCAStatusCode.h"
#include "NCATaskDispatchTable.h"
#include "NCATask.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString KEEP_ALIVE_DIRECTIVE = QStringLiteral("kovo_server_daemon.keep_alive_interval");
const QString OLD_CACHE_SIZE_DIRECTIVE = QStringLiteral("kovo_datacache.shm.memory_cache_size_kb");
const QString CACHE_SIZE_DIRECTIVE = QStringLiteral("kovo_datacache.shm.memory_cache_size");

// The event daemon of this node, 0 for none: the one a control script
// started while it lives, else the one its pid file names (KDaemonPidFile).
// Anything else is a leftover, and the event daemon is started.
qint64 eventdPid(const QString& installDir, const QString& tmp)
{
    return KDaemonPidFile::running(installDir, tmp + QStringLiteral("/Eventd.pid"), QStringLiteral("eventd"),
                                   KDaemonPeer::Eventd)
        .pid;
}

// Runs work in a transaction of its own, twice at most: a first failure is
// rolled back and retried after a second. Inside an open transaction it runs
// once and a failure is the caller's.
void inTransaction(KDbConnectionPtr conn, const std::function<void()>& work)
{
    KDbTransaction::run(conn.Get(), 2, work);
}
} // namespace

// --- Start-up ---

void NCA::doInitialize(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]).trimmed() == QLatin1String("--upgrade"))
            _upgradeOnly = true;
    }
    const QString iniPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    if (_upgradeOnly) {
        try {
            _config = new NCAConfig(iniPath);
            if (!_config->loadINISettings())
                throw KException(QStringLiteral("Unable to load %1").arg(iniPath));
            NCADbInitData settings(*_config);
            _db = new KDb(&settings);
            KDbConnectionPtr conn = _db->getTemporaryConnection();
            if (conn && conn->isSQlite())
                doExexuteSqlScript(QStringLiteral("nca_sqlite_create_schema.sql"), conn);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Upgrade preparation failed:" << e.what();
        }
    } else {
        initialize(iniPath, false, nullptr);
    }

    if (_config) {
        _reloadableDirectives.setLog(NCA_LOG);
        _reloadableDirectives.addDirective(QStringLiteral("kovo_monitor.gui_host_name"),
                                           QStringLiteral("%1/eventd.ini").arg(_config->_confDir),
                                           KSReloadableDirectives::TYPE_STRING, nullptr, &NCA::OnChangedDirective);
    }
}

QString NCA::iniFileProblem(const QString& iniPath)
{
    return KovoServerInfo::daemonIniProblem(iniPath, QStringLiteral("nca.ini"),
                                            {QStringLiteral("etc/KovoGlobalDirectives.ini")});
}

bool NCA::initialize(const QString& givenIniPath, bool forceRestart, const NCAJoinClusterInfo* joinInfo)
{
    _disablingServer = false;
    _nodeStatusCode = 0;
    _startFailure.clear();
    _joinTellsFailure = joinInfo != nullptr;
    NCASchedulerThread::shutdown(false);
    KReqbar::release();

    const bool reinitialising = _config != nullptr;
    delete _config;
    _config = nullptr;
    if (_db)
        _retiredPools.emplace_back(_db);
    _db = nullptr;

    const QString iniPath = givenIniPath.isEmpty() ? NCAConfig::s_iniFile : givenIniPath;
    _config = new NCAConfig(iniPath);

    // Configuration phase.
    try {
        const QString iniProblem = iniFileProblem(iniPath);
        if (!iniProblem.isEmpty())
            throw KException(iniProblem);
        if (!_config->loadINISettings())
            throw KException(QStringLiteral("Unable to load %1").arg(iniPath));
        KovoServerInfo info(_config->_installDir, QString());
        KDbGuard::setWebServerGroup(gid_t(info.getHttpdGid()));
        if (!reinitialising) {
            KLOG(NCA_LOG, KDebug::KSYSTEM) << "NCA is starting up with PID:" << ::getpid();
            KovoServerInfo::warnAboutSharedFolderGroups(info.getRoot(), info.getHttpdGid(), NCA_LOG);
        }

        // A stop request ends the wait, so a daemon that cannot start can be stopped.
        bool failed = false;
        while (!checkSanity()) {
            failed = true;
            KLOG(NCA_LOG, KDebug::KWARNING) << "NCA sanity failed! Will try again in 5 seconds";
            waitForSignals(5000);
            if (_stopRequested)
                return false;
        }
        if (failed)
            KLOG(NCA_LOG, KDebug::KNOTICE) << "NCA sanity passed. Resuming startup";

        NCADbInitData settings(*_config);
        _db = new KDb(&settings);

        KLOG(NCA_LOG, KDebug::KDBG1) << "Checking for DB up and running...";
        // A server that is away is waited for; a single server's file that
        // holds no database stays so, and ends the start here.
        if (_db->isSqlite()) {
            const QString problem = KDb::sqliteFileProblem(_db->getDbName());
            if (!problem.isEmpty())
                throw KException(problem);
        }
        createTempConnection();
        if (_stopRequested)
            return false;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Checking for DB up and running...done";

        if (info.getActivePHPDir().isEmpty()) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Cannot find the 'active' PHP directory." << info.getActivePHPDirSymlink()
                                          << "missing?";
        } else {
            const QString activeDir =
                QFileInfo(QDir::toNativeSeparators(_config->_installDir + QStringLiteral("/php/active")))
                    .symLinkTarget();
            const QString mapFile =
                QDir::toNativeSeparators(QStringLiteral("%1/share/kovo_extensions_map.json").arg(activeDir));
            const QString scanDir = QStringLiteral("%1%2%3").arg(_config->_confDir, QDir::separator(),
                                                                _config->_iniScanDir);
            for (const QString& dir : info.getPHPVersionsDirectories()) {
                const QString version = QFileInfo(dir).fileName();
                try {
                    NCAExtensionsData::_extensionsData[version].load(mapFile, _config->_installDir, scanDir, version);
                } catch (const KException& e) {
                    KLOG(NCA_LOG, KDebug::KERROR) << e.what();
                }
            }
            NCAExtensionsData::_activePHPVersion = info.getActivePHPVersion();
        }

        NCACommonDirectives::initialize(*_config);

        KLOG(NCA_LOG, KDebug::KDBG1) << "Initializing Reqbar with new settings";
        KReqbar::instance()->initialize(info, NCA_LOG, false, true);

        if (isClusterSetup() && _config->_clusterNodeId.isEmpty() && !joinInfo)
            _placeJoinClusterTask = true;

        NCARestartManager::get()->configure(_config->_installDir, _config->_apacheServiceName,
                                            _config->getApacheCtl());

        if (!isClusterSetup()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating SQLITE database...";
            KDbConnectionPtr conn = createTempConnection();
            if (!conn)
                return false;
            doExexuteSqlScript(QStringLiteral("nca_sqlite_create_schema.sql"), conn);
            doExexuteSqlScript(QStringLiteral("create_monitor_rules_db.sql"), conn);
            doExexuteSqlScript(QStringLiteral("sqlite_create_message_center_db.sql"), conn);
            doExexuteSqlScript(QStringLiteral("create_pagecache_rules_db.sql"), conn);
            if (!NCAMonitorRule::hasRules(conn)) {
                KDbTransaction::run(
                    conn.Get(), 10,
                    [&] { doExexuteSqlScript(QStringLiteral("create_monitor_rules_fixtures.sql"), conn); },
                    [](const KException& e) { KLOG(NCA_LOG, KDebug::KERROR) << "Commit error:" << e.what(); });
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating SQLITE database...done";
            // The database holds task payloads with passwords: no access for others.
            ::chmod(QFile::encodeName(_config->_dataDir + QStringLiteral("/db/nca.db")).constData(),
                    KovoDbFiles::find(QStringLiteral("nca.db"))->mode);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, startFailureLevel()) << "Error occured while loading configuration:" << e.what();
        _startFailure = QString::fromUtf8(e.what());
        if (!reinitialising) {
            _configurationFailed = true;
            // The start ends on it.
            KService::sayOnTerminal(
                NCA_LOG, QStringLiteral("Error occured while loading configuration: %1").arg(QString::fromLatin1(e.what())));
        }
        return false;
    }

    // Database phase, on one connection.
    bool redeployed = false;
    KDbConnectionPtr conn;
    try {
        conn = _db->getTemporaryConnection();
        if (_isAliveThread)
            _isAliveThread->stop();

        NCANodeStatus status;
        if (!status.loadByNodeId(conn, _config->_nodeId) ||
            (!reinitialising && status.statusCode() == nca::STATUS_DISABLING_SERVER)) {
            _disablingServer = false;
            _nodeStatusCode = 0;
        } else {
            _nodeStatusCode = status.statusCode();
            _disablingServer =
                _nodeStatusCode == nca::STATUS_DISABLING_SERVER || _nodeStatusCode == nca::STATUS_DISABLED;
        }

        // The rest of the batch that a task re-initialising the daemon came
        // in is this process's own claim, not a stale one: on the database it
        // was claimed from, it stays for the main loop to run.
        QList<int> held;
        if (reinitialising && databaseName(conn) == _tasksDatabase) {
            for (const std::shared_ptr<NCATask>& task : _tasks)
                held << task->_sequence;
        }
        const int removed = NCATask::cleanup(conn, *_config, held);
        if (removed > 0)
            KLOG(NCA_LOG, KDebug::KDBG1) << "Removed" << removed << "tasks from the database";

        const bool blueprintCreated =
            doCreateBlueprintIfNeeded(conn, KovoServerInfo(_config->_installDir, QString()).getActivePHPVersion());
        // Its wait for the web server ends on a stop: no thread is started after it.
        if (_stopRequested)
            return false;

        // A member taken into (or back into) the cluster writes the cluster's
        // blueprint to its own ini files; what it wrote needs a restart.
        bool synchronized = false;
        if (reinitialising && isClusterSetup() && !blueprintCreated) {
            // A failed extension check is reported after the ini files were
            // written: the start-up goes on, and the restart still follows.
            try {
                NCADirectiveTaskHandler::syncronizeDirectives(conn, *_config, joinInfo != nullptr, _context);
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KERROR) << "Synchronizing server setup to disk failed:" << e.what();
            }
            synchronized = true;
        }

        doUpgrade(conn);

        KLOG(NCA_LOG, KDebug::KDBG1) << "Making sure that the directive:" << KEEP_ALIVE_DIRECTIVE
                                     << "is part of the blueprint";
        try {
            NCADirectives keepAlive =
                NCADirectives::loadDirective(conn, KEEP_ALIVE_DIRECTIVE, NCADirectives::DIRECTIVE_DAEMON, QString(),
                                             QString());
            if (!keepAlive.name.isEmpty()) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Directive already exists in the database, nothing to be done";
            } else {
                keepAlive.name = KEEP_ALIVE_DIRECTIVE;
                keepAlive.iniFile = _config->_iniFile;
                keepAlive.diskValue = QString::number(_config->_keepAliveInterval);
                keepAlive.memoryOnly = 0;
                keepAlive.daemon = QStringLiteral("nca");
                keepAlive.update(conn);
            }
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to add directive" << KEEP_ALIVE_DIRECTIVE
                                            << "to the blueprint" << e.what();
        }

        doResolveNodeId(conn, synchronized || forceRestart, joinInfo);

        if (_isAliveThread)
            _isAliveThread->stop();
        _isAliveThread.reset(new NCAIsAliveThread(*_config));
        _isAliveThread->start();

        bool ownRow = false;
        if (isClusterSetup()) {
            ownRow = status.loadByNodeId(conn, _config->_nodeId);
            if (!ownRow)
                KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to load node status for node" << _config->_nodeId;
        }

        if (!_placeJoinClusterTask) {
            NCANodeProfile profile(_config->_installDir);
            profile._nodeId = _config->_nodeId;
            profile._os = QSysInfo::kernelType();
            profile._arch = QSysInfo::currentCpuArchitecture();
            profile._webserver = _config->_serverInfo.getWebserver();
            profile.setPhpVersion(NCAExtensionsData::_activePHPVersion);
            profile.update(conn);
        }

        if (isClusterSetup()) {
            clearRestartMarker(conn.Get());
            redeployed = doRedeployFromCluster(conn, ownRow ? &status : nullptr, reinitialising);
        }
        if (joinInfo)
            doPopuplateVHostsTable(conn);

        if (!reinitialising) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing any entry from NCA_SHUTDOWN owned by this node-id:"
                                         << _config->_nodeId;
            NCAShutdownMarker(_config->_nodeId).clearMarker(conn);
        }
        if (status.statusCode() == nca::STATUS_SERVER_RESTARTING) {
            KLOG(NCA_LOG, KDebug::KDBG1)
                << "Current server status is: STATUS_SERVER_RESTARTING, changing it STATUS_OK";
            status.setStatusCode(nca::STATUS_OK);
            status.update(conn);
        } else if (!reinitialising && status.statusCode() == nca::STATUS_DISABLING_SERVER) {
            KLOG(NCA_LOG, KDebug::KDBG1)
                << "Current server status is: STATUS_DISABLING_SERVER, changing it STATUS_OK";
            status.setStatusCode(nca::STATUS_OK);
            status.update(conn);
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, startFailureLevel()) << "Unable to establish connection to database:" << e.what();
        _startFailure = QString::fromUtf8(e.what());
        return false;
    }

    if (_disablingServer || redeployed)
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node is disabled, scheduler thread will not start";
    else
        NCASchedulerThread::startup(*_config);

    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating server debug mode flag";
    try {
        NCANodeStatus status;
        if (status.loadByNodeId(conn, _config->_nodeId)) {
            const int flags = status.serverFlags();
            status.setServerFlags(NCANodeStatus::checkForDebuggerMarker(_config->_serverInfo) ? (flags | 1)
                                                                                              : (flags & ~1));
            status.update(conn);
        }
    } catch (const KException&) {
    }

    KLOG(NCA_LOG, KDebug::KDBG1) << "Kovo Server Daemon completed initialization";
    KLOG(NCA_LOG, KDebug::KDBG1) << (isClusterSetup() ? "This Kovo Server instance is now part of a Cluster"
                                                      : "This Kovo Server instance is now working in Single Server Mode");
    return true;
}

bool NCA::checkSanity()
{
    if (!_config)
        return false;
    const KovoServerInfo info(_config->_installDir, QString());
    const QString path = QStringLiteral("%1/nca.db").arg(info.getDbDir());
    const QByteArray file = QFile::encodeName(path);
    if (QFileInfo::exists(path)) {
        if (::access(file.constData(), W_OK) == 0)
            return true;
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not open" << path << "for write." << std::strerror(errno);
        return false;
    }
    const QByteArray tester = file + ".tester";
    FILE* probe = std::fopen(tester.constData(), "w+b");
    if (!probe) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not create tester file" << QString::fromLocal8Bit(tester) << "."
                                        << std::strerror(errno);
        return false;
    }
    std::fclose(probe);
    std::remove(tester.constData());
    return true;
}

void NCA::doExexuteSqlScript(const QString& scriptName, KDbConnectionPtr conn)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Executing sql" << scriptName;
    const QString path = QStringLiteral("%1/share/%2").arg(_config->_installDir, scriptName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to open script file:" << path << "," << file.errorString();
        return;
    }
    const QByteArray text = file.readAll();

    std::unique_ptr<KDb> ownPool;
    if (!conn) {
        NCADbInitData settings(*_config);
        ownPool.reset(new KDb(&settings));
        conn = ownPool->getTemporaryConnection();
    }
    for (const QString& statement : KovoDbSQliteInfo::splitSqlScript(text)) {
        try {
            KSafeSqlQuery query(conn->getDatabase(), true);
            query.prepare(statement);
            query.execWithRetries(NCA_LOG, 10);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KWARNING) << e.what();
        }
    }
}

void NCA::doUpgrade(KDbConnectionPtr conn)
{
    try {
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCA upgrade in process";
        NCADirectives oldSize = NCADirectives::loadDirective(conn, OLD_CACHE_SIZE_DIRECTIVE,
                                                             NCADirectives::DIRECTIVE_KOVO_EXTENSION, QString(),
                                                             QString());
        NCADirectives newSize = NCADirectives::loadDirective(conn, CACHE_SIZE_DIRECTIVE,
                                                             NCADirectives::DIRECTIVE_KOVO_EXTENSION, QString(),
                                                             QString());
        bool ok = false;
        const qint64 kb = oldSize.diskValue.toLongLong(&ok);
        if (ok && kb != 0) {
            const int mb = int((kb + 1023) / 1024);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Upgrading old directive" << (OLD_CACHE_SIZE_DIRECTIVE + QLatin1Char(':'))
                                         << double(kb) << "KB ->" << double(mb) << "MB";
            oldSize.diskValue = QString();
            oldSize.update(conn);
            const QString mbText = QString::number(double(mb), 'g', 6);
            newSize.diskValue = mbText;
            newSize.update(conn);
            KScanDir ini(NCA_LOG);
            ini.addFile(oldSize.iniFile);
            ini.scan();
            ini.setStringValue(OLD_CACHE_SIZE_DIRECTIVE, QStringLiteral("0"));
            ini.setStringValue(CACHE_SIZE_DIRECTIVE, mbText);
            ini.flush();
        }
        NCADirectives::deleteByName(conn, QStringLiteral("oxlen.ports_blacklist"));
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCA upgrade completed";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Upgrade error:" << e.what();
    }
}

void NCA::OnChangedDirective(QString& directiveName, QVariant& value)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Directive" << directiveName << "changed to" << value.toString();
    if (_config && directiveName == QLatin1String("kovo_monitor.gui_host_name"))
        _config->_guiHostName = value.toString();
}

// --- The main loop ---

int NCA::serviceMain(int argc, char** argv)
{
    // Made before the guard below, so that they go after it.
    std::optional<NCAComponentHandlers> handlers;
    // A start that throws once threads began (the initialisation starts the
    // scheduler and the heartbeat) ends them before main lets the process
    // go; the shutdown sequence below stops them in its own order.
    auto stopThreadsOnFailure = qScopeGuard([this] { stopThreads(); });
    doInitialize(argc, argv);
    _logStream = NCA_LOG;

    if (_upgradeOnly) {
        if (_db) {
            KDbConnectionPtr conn = createTempConnection();
            if (conn)
                doUpgrade(conn);
        }
        KLOG(NCA_LOG, KDebug::KSYSTEM) << "Going down";
        _isAliveThread.reset();
        delete _db;
        _db = nullptr;
        delete _config;
        _config = nullptr;
        return 0;
    }
    if (_configurationFailed) {
        // Without its configuration the daemon can do nothing; idling would hide that.
        KLOG(NCA_LOG, KDebug::KERROR) << "The configuration could not be loaded; going down";
        _exitCode = 1;
        NCASchedulerThread::shutdown(true);
        _isAliveThread.reset();
        // A load that failed after the pool was made (its file is no
        // database) leaves it here.
        delete _db;
        _db = nullptr;
        return 1;
    }

    // A stop asked for during the start-up ends it: no daemon is started and
    // no pass runs after it. A signal not yet taken is taken here.
    processPendingSignals();
    if (_stopRequested)
        KLOG(NCA_LOG, KDebug::KNOTICE) << "Stopped during the start-up";
    else
        KLOG(NCA_LOG, KDebug::KSYSTEM) << "Starting up";
    handlers.emplace(NCAEventDispatcher::get(), this, *_config);
    NCATaskDispatchTable::installBuiltHandlers();

    // The event daemon is started here until the scheduler's daemon checks do
    // it; one that already runs is left alone (the manager's start would
    // signal it, which ends it).
    if (!_stopRequested) {
        if (!KGlobals::isProcessRunning(eventdPid(_config->_installDir, _config->_serverInfo.getTmp())))
            NCARestartManager::get()->execute(NCARestartManager::START_EVENTD);
    }
    populateVhostsAtStartup();
    if (!_stopRequested) {
        KDbConnectionPtr conn = createTempConnection();
        if (conn)
            doUpgrade(conn);
        _maintenanceThread.reset(new KMaintenanceThread(*_config));
        _maintenanceThread->start(QThread::InheritPriority);
        QDir().mkpath(QStringLiteral("%1/dr/").arg(_config->_serverInfo.getApps()));
    }

    while (!_stopRequested)
        mainLoopPass(int(_config->_tasksCheckInterval) * 1000);

    stopThreadsOnFailure.dismiss();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down...";
    {
        int deleted = 0;
        KDbConnectionPtr conn;
        try {
            // A database still away at the stop would hold it for a time-out.
            conn = _db && !_databaseAway ? _db->getTemporaryConnection() : KDbConnectionPtr();
        } catch (const KException& e) {
            // The database that was away at start is away still: said then.
            KLOG(NCA_LOG, KDebug::KDBG1) << "No database to clean NCA_TASKS in:" << e.what();
        }
        try {
            if (conn)
                deleted = NCATask::cleanup(conn, *_config);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << e.what();
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning up NCA_TASKS before shutting down. Deleted" << deleted << "tasks";
    }
    stopMaintenanceThread();
    NCASchedulerThread::shutdown(true);
    if (_isAliveThread)
        _isAliveThread->stop();
    NCANetwork::get().closeAllConnections();
    NCARestartManager::release();
    _isAliveThread.reset();
    _tasks.clear();
    delete _db;
    _db = nullptr;
    _retiredPools.clear();
    delete _config;
    _config = nullptr;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down...completed";
    KGlobals::cleanupSemaphore(QStringLiteral("nca_rotationSem"), NCA_LOG);
    // The shell's exit() is not called: main returns the status, so every
    // object goes in order.
    KLOG(NCA_LOG, KDebug::KDBG1) << "exit() is called with exit code:" << _exitCode;
    return _exitCode;
}

void NCA::mainLoopPass(int waitMs)
{
    _reloadableDirectives.reload();
    KDbConnectionPtr conn;
    try {
        conn = createTempConnection();
        if (conn) {
            if (_placeJoinClusterTask) {
                _placeJoinClusterTask = false;
                doPlaceJoinClusterTask(conn);
            }
            const KDb* const pool = _db;
            loadTasks(conn);
            if (_tasks.empty())
                processIdleEvents(conn);
            else
                processTasks(conn);
            // A join or a leave replaced the pool: the rest of the pass
            // belongs to the database the daemon is on now.
            conn = connectionOfCurrentPool(conn, pool);
        }
        if (conn) {
            NCANodeStatus status;
            if (status.loadByNodeId(conn, _config->_nodeId) && status.statusCode() == nca::STATUS_SERVER_RESTARTING)
                inTransaction(conn, [&] { NCATask::fixNodeStatus(conn, *_config, _context); });
            const KDb* const pool = _db;
            disconnectFromClusterIfNeeded(conn);
            // Its clean-up put the daemon back on the local database.
            conn = connectionOfCurrentPool(conn, pool);
            if (_disablingServer) {
                inTransaction(conn, [&] {
                    NCANodeStatus row;
                    row.loadByNodeId(conn, _config->_nodeId);
                    if (!row.isDisabled()) {
                        row.setStatusCode(nca::STATUS_DISABLED);
                        row.update(conn);
                    }
                });
            }
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
    }
    if (!conn)
        _stopRequested = true;
    else
        waitForSignalsOrTasks(conn, waitMs);
    NCASchdulerThreadEnabler::get().process(_config, conn.Get());
    NCAEventDispatcher::get()->processPendingEvents(_config, conn.Get());
}

bool NCA::waitForSignalsOrTasks(KDbConnectionPtr conn, int waitMs)
{
    const QString file = conn->isSQlite() ? conn->getDatabase().databaseName() : QString();
    if (file.isEmpty()) {
        _queueWatch.reset();
        return waitForSignals(waitMs);
    }
    if (!_queueWatch || _queueWatch->file() != file) {
        _queueWatch.reset(new NCATaskQueueWatch(file));
        _newestReadyTask = 0;
    }
    // A row queued meanwhile that this node can claim, newer than any such
    // row seen before (the claim filter of the pass; one that failed to run
    // stays and must not end every wait).
    const auto newTask = [&] {
        QSqlQuery query(conn->getDatabase());
        const QString sql = QStringLiteral("SELECT MAX(NCA_TASKS_SEQUENCE) FROM NCA_TASKS WHERE NODE_ID IN(%1) AND "
                                           "IN_PROGRESS=0")
                                .arg(_disablingServer ? QString::number(_config->_nodeId)
                                                      : QStringLiteral("%1, -1").arg(_config->_nodeId));
        if (!query.exec(sql) || !query.next())
            return false;
        const qint64 newest = query.value(0).toLongLong();
        if (newest <= _newestReadyTask)
            return false;
        _newestReadyTask = newest;
        return true;
    };
    // The heartbeat writes nca.db every second: a change while or since it
    // stamped is taken for its own and costs no look (a producer's row
    // written in that instant waits for the poll).
    const auto ours = [&] {
        if (!_isAliveThread)
            return false;
        const quint64 writes = _isAliveThread->stampWrites();
        const bool stamping = writes & 1;
        const bool stamped = writes != _stampWritesSeen;
        _stampWritesSeen = stamping ? writes + 1 : writes;
        return stamping || stamped;
    };
    QElapsedTimer clock;
    clock.start();
    // Writes during the pass (a producer's among them) are looked at first.
    bool changed = _queueWatch->drain();
    for (;;) {
        if (changed && !ours() && newTask())
            break;
        const qint64 left = waitMs - clock.elapsed();
        if (left <= 0)
            break;
        const NCATaskQueueWatch::Wake wake = _queueWatch->wait(int(left), signalFd());
        if (wake != NCATaskQueueWatch::Changed)
            break;
        changed = true;
    }
    return processPendingSignals();
}

QString NCA::databaseName(KDbConnectionPtr conn)
{
    const QSqlDatabase db = conn->getDatabase();
    return QStringLiteral("%1 %2:%3 %4")
        .arg(db.driverName(), db.hostName(), QString::number(db.port()), db.databaseName());
}

void NCA::loadTasks(KDbConnectionPtr conn)
{
    _tasks.clear();
    _tasksDatabase = databaseName(conn);
    while (std::shared_ptr<NCATask> task = loadNextTask(conn))
        _tasks.push_back(task);
}

std::shared_ptr<NCATask> NCA::loadNextTask(KDbConnectionPtr conn)
{
    auto task = std::make_shared<NCATask>(*_config, _context);
    task->_nodeId = _config->_nodeId;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        KLOG(NCA_LOG, KDebug::KDBG3) << "Loading task from the database";
        try {
            task->load(conn, _disablingServer);
            break;
        } catch (const KException& e) {
            // A stop that gave the database up does not try it again.
            if (attempt < 3 && !KDbMysqlWait::givenUp()) {
                KDbMysqlWait::pauseBeforeRetry(1000);
                continue;
            }
            KLOG(NCA_LOG, KDebug::KERROR) << "Error while loading task from the database:" << e.what();
            checkForConnectionProblems(conn, task);
        }
    }
    if (task->_taskId == -1) {
        KLOG(NCA_LOG, KDebug::KDBG3) << "No more tasks";
        return std::shared_ptr<NCATask>();
    }
    return task;
}

void NCA::processTasks(KDbConnectionPtr conn)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Processing" << int(_tasks.size()) << "tasks";
    const KDb* const pool = _db;
    while (!_tasks.empty()) {
        std::shared_ptr<NCATask> task = _tasks.front();
        _tasks.pop_front();
        NCAEventDispatcher::get()->_currentAuditId = task->_auditId;
        const KDebug::debug_level_t level = task->routineLevel();
        KLOG(NCA_LOG, level) << "Processing:" << task->toString();
        KLOG(NCA_LOG, level) << "Audit ID is now set to:" << task->_auditId;
        try {
            task->process(*this, *conn.Get());
            // After a re-initialisation the idle work runs on the database the
            // daemon is on now; the remaining tasks stay with the rows they
            // were claimed from.
            if (KDbConnectionPtr current = connectionOfCurrentPool(conn, pool))
                processIdleEvents(current);
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Error while processing task:" << e.what();
            checkForConnectionProblems(conn, task);
        }
    }
}

KDbConnectionPtr NCA::connectionOfCurrentPool(KDbConnectionPtr conn, const KDb* pool)
{
    if (!_db || _db == pool)
        return conn;
    return createTempConnection();
}

void NCA::checkForConnectionProblems(KDbConnectionPtr conn, std::shared_ptr<NCATask> task)
{
    if (conn && conn->getDatabase().isOpen()) {
        if (task->_taskId == -1)
            return;
        try {
            task->erase(conn);
        } catch (const KException&) {
        }
        return;
    }
    doWaitForConnection();
}

void NCA::processIdleEvents(KDbConnectionPtr conn)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Processing IDLE events...";
    NCAIdleEvent idle(_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(idle);
    KLOG(NCA_LOG, KDebug::KDBG3) << "Processing IDLE events...done";
}
