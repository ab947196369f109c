// The daemon object on a single server (SQLite nca.db of a fresh
// installation): its connection settings and temporary connections, the wait
// for a database that cannot be opened, node identity, the database ini
// rewrite of a join, the restart limit, the stop request and its events.
#include "NCATestDaemon.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KEventDispatcher.h"
#include "KException.h"
#include "NCAClusterNodeIdUpdateEvent.h"
#include "NCADatabaseConfig.h"
#include "NCADbInitData.h"
#include "NCAEventId.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterInfo.h"
#include "NCALog.h"
#include "NCATableLocker.h"
#include "NCAVHostEvent.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace
{
// The daemon's _db is a raw pointer that these tests fill through openPool(). Tests that need
// tables call createSchema(), the others work on a database file without any.
class NCADaemonTest : public NCADaemonFixture
{
protected:
    QString dbFile() const { return install.path(QStringLiteral("var/db/nca.db")); }

    // The script runs on the database file directly and not through the daemon's pool, so it may
    // be called before or after loadConfig() and before openPool().
    void createSchema()
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(dbFile(), install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
    }

    // Needs loadConfig() first, because the settings are read from NCA::_config. A test that opens
    // a pool more than once has to delete the old one itself.
    void openPool()
    {
        NCADbInitData settings(*NCA::_config);
        nca->_db = new KDb(&settings);
    }
    void TearDown() override
    {
        // The daemon is missing if the base set-up failed early. Its pool is deleted here, while
        // the daemon object still exists; a null _db is fine for delete.
        if (nca)
            delete nca->_db;
        NCADaemonFixture::TearDown();
    }
};

TEST_F(NCADaemonTest, ConnectionSettingsFromTheConfigurationAndFromExplicitValues)
{
    loadConfig();
    NCADatabaseConfig& db = *NCA::_config->_dbConfig;
    db.dbHost = QStringLiteral("h");
    db.dbName = QStringLiteral("schema");
    db.dbPort = 3307;
    db.dbUser = QStringLiteral("u");
    db.dbPassword = QStringLiteral("p");
    db.journalMode = QStringLiteral("WAL");

    const QString sqliteFile = NCA::_config->_dataDir + QStringLiteral("/db/nca.db");
    // Only the exact spelling "SQLITE" selects SQLite when the settings come from the
    // configuration; "sqlite" ends up with the MySQL driver. The database name follows the driver:
    // a file below the data directory for SQLite, the configured schema name for MySQL.
    const struct
    {
        const char* type;
        const char* driver;
        QString name;
        const char* options;
    } fromConfig[] = {{"SQLITE", "QSQLITE", sqliteFile, "QSQLITE_BUSY_TIMEOUT=15000"},
                      {"sqlite", "QMYSQL", QStringLiteral("schema"), ""},
                      {"MYSQL", "QMYSQL", QStringLiteral("schema"), ""}};
    for (const auto& c : fromConfig) {
        db.dbType = QString::fromLatin1(c.type);
        const NCADbInitData settings(*NCA::_config);
        EXPECT_EQ(settings.getDbType(), QLatin1String(c.driver)) << c.type;
        EXPECT_EQ(settings.getDbName(), c.name) << c.type;
        EXPECT_EQ(settings.getConnectOptions(), QLatin1String(c.options)) << c.type;
        // Host, port, user and password are passed on for SQLite as well, although a database file
        // needs none of them.
        EXPECT_EQ(settings.getHostName(), QStringLiteral("h"));
        EXPECT_EQ(settings.getPort(), 3307u);
        EXPECT_EQ(settings.getUserName(), QStringLiteral("u"));
        EXPECT_EQ(settings.getPassword(), QStringLiteral("p"));
        EXPECT_EQ(settings.getSqliteJournalMode(), QStringLiteral("WAL"));
        EXPECT_FALSE(settings.getQueriesXml());
    }

    // Explicit values follow other rules than the configuration: the type is matched without
    // regard to case, so "Sqlite" does select SQLite. An unknown type such as "pgsql" is passed on
    // in upper case with an empty database name.
    const struct
    {
        const char* type;
        const char* driver;
        const char* name;
        const char* options;
    } explicitValues[] = {{"mysql", "QMYSQL", "s1", ""},
                          {"qsqlite", "QSQLITE", "/data/db/nca.db", "QSQLITE_BUSY_TIMEOUT=15000"},
                          {"Sqlite", "QSQLITE", "/data/db/nca.db", "QSQLITE_BUSY_TIMEOUT=15000"},
                          {"pgsql", "PGSQL", "", ""}};
    for (const auto& c : explicitValues) {
        // The last argument is the data directory: SQLite turns "/data" into "/data/db/nca.db" and
        // ignores the schema name "s1", which only the MySQL case uses.
        const NCADbInitData settings(QStringLiteral("s1"), QString::fromLatin1(c.type), QStringLiteral("h"),
                                     QStringLiteral("u"), QStringLiteral("p"), 3306, QStringLiteral("/data"));
        EXPECT_EQ(settings.getDbType(), QLatin1String(c.driver)) << c.type;
        EXPECT_EQ(settings.getDbName(), QLatin1String(c.name)) << c.type;
        EXPECT_EQ(settings.getConnectOptions(), QLatin1String(c.options)) << c.type;
        EXPECT_EQ(settings.getHostName(), QStringLiteral("h"));
        EXPECT_TRUE(settings.getSqliteJournalMode().isEmpty());
    }
}

TEST_F(NCADaemonTest, TemporarySqliteConnectionsRunWithoutSynchronousWritesAndMemoryTempTables)
{
    loadConfig();
    // There is no pool yet, so the result is a null pointer and a log line, without an exception.
    // This has to be checked before openPool().
    EXPECT_FALSE(nca->createTempConnection());
    EXPECT_TRUE(log().contains(QStringLiteral("Could not allocate temporary connection (database is NULL)")));

    openPool();
    KDbConnectionPtr conn = nca->createTempConnection();
    ASSERT_TRUE(conn);
    QSqlQuery q(conn->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("pragma synchronous")) && q.next());
    // SQLite reports synchronous as a number, where 0 stands for OFF. For temp_store below, 2
    // stands for MEMORY.
    EXPECT_EQ(q.value(0).toInt(), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("pragma temp_store")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
    EXPECT_TRUE(QFileInfo::exists(dbFile()));

    // Another connection of the same pool is its own.
    KDbConnectionPtr other = nca->createTempConnection();
    EXPECT_NE(other.Get(), conn.Get());
}

TEST_F(NCADaemonTest, AStopRequestEndsTheWaitForADatabaseThatCannotBeOpened)
{
    loadConfig();
    // A directory where the database file belongs: SQLite cannot open it.
    QDir().mkpath(dbFile());
    openPool();

    int restored = 0;
    // Counts the events that announce a restored connection. The count must stay 0, since here the
    // wait ends by the stop request and not by a reconnection.
    struct Counter : KEventHandler
    {
        int* count;
        void onRestored(KEvent&) { ++*count; }
    } counter;
    counter.count = &restored;
    counter.connectEvent(NCAEventId::DatabaseConnectionRestored, &counter, &Counter::onRestored);

    // createTempConnection() blocks the main thread, so the signal has to come from a second one.
    // The 2.5 seconds leave time for the first failed attempt, the log lines and the pause of the
    // scheduler.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::raise(SIGTERM);
    });
    QElapsedTimer timer;
    timer.start();
    const KDbConnectionPtr conn = nca->createTempConnection();
    stopper.join();
    EXPECT_FALSE(conn);
    EXPECT_TRUE(nca->_stopRequested);
    // The signal comes at about 2500 ms, so this leaves the wait roughly another 2.5 seconds to
    // notice it.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(restored, 0);
    // The scheduler is paused once and not resumed, because the connection never came back.
    EXPECT_EQ(services.calls, QStringList{QStringLiteral("pauseScheduler")});
    const QString text = log();
    // Each message may appear only once however often the connection is retried, so that a long
    // outage does not fill the log.
    EXPECT_EQ(text.count(QStringLiteral("Failed to created database connection")), 1);
    EXPECT_EQ(text.count(QStringLiteral("Lost connection to database")), 1);
    EXPECT_FALSE(text.contains(QStringLiteral("Reconnected to the database!")));
}

TEST_F(NCADaemonTest, AStopRequestCountsOnlyOnTheMainThread)
{
    // serviceShutdown() called from another thread must leave the flag alone. The join comes
    // before the check, so the call is known to have finished.
    std::thread other([this] { nca->serviceShutdown(); });
    other.join();
    EXPECT_FALSE(nca->_stopRequested);
    // Initialisation succeeds without opening the database or loading the configuration; both
    // pointers are still null afterwards.
    EXPECT_TRUE(nca->serviceInit(0, nullptr));
    EXPECT_EQ(nca->_db, nullptr);
    EXPECT_EQ(NCA::_config, nullptr);
    nca->serviceShutdown();
    EXPECT_TRUE(nca->_stopRequested);
}

TEST_F(NCADaemonTest, ASingleServerResolvesToNodeZero)
{
    const struct
    {
        const char* configuredId;
        bool force;
        bool joinPending;
        const char* restart;
    } cases[] = {{"0", false, false, nullptr},
                 {"4", false, false, "restartServer kind 3"},
                 {"0", true, false, "restartServer kind 3"},
                 {"4", false, true, nullptr}};
    for (const auto& c : cases) {
        // The id has to be written again for each case, because the case before left 0 in the
        // file.
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.node_id", c.configuredId}});
        loadConfig();
        openPool();
        nca->_placeJoinClusterTask = c.joinPending;
        // The connection is a temporary of this statement, so the test itself holds none when the
        // pool is deleted on the next line.
        nca->doResolveNodeId(nca->createTempConnection(), c.force);
        delete nca->_db;
        // Without this reset, TearDown() would delete the same pool a second time after the last
        // case.
        nca->_db = nullptr;

        EXPECT_EQ(NCA::_config->_nodeId, 0) << c.configuredId;
        // The line breaks on both sides make this match a whole line, so neither kovo.node_id=04
        // nor a commented-out directive would pass.
        EXPECT_TRUE(ini("etc/KovoGlobalDirectives.ini").contains("\nkovo.node_id=0\n")) << c.configuredId;
        EXPECT_EQ(services.calls.contains(QStringLiteral("restartServer kind 3")), c.restart != nullptr)
            << c.configuredId << " " << services.calls.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(NCA::_config->_clusterNodeId.isEmpty());
    }
    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("Node ID is now set to 0 No restart is needed")));
    EXPECT_TRUE(text.contains(QStringLiteral("Skipping restart - will be perform once join cluster task is completed")));
}

TEST_F(NCADaemonTest, AGlobalFileWithoutTheNodeIdIsLoggedAndLeftAlone)
{
    const QString globals = install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    QByteArray content = install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    // With its line removed, the directive is in the file neither with a value nor without one.
    // The update to 7 must not append it: the file is compared byte for byte below.
    content.replace("kovo.node_id=0\n", "");
    TestFiles::write(globals, content);
    loadConfig();
    nca->doUpdateNodeIdInInis(7, *NCA::_config);
    EXPECT_EQ(install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")), content);
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to locate directive: 'kovo.node_id'")));
}

TEST_F(NCADaemonTest, JoinSettingsRewriteTheDatabaseIniAndKeepItPrivate)
{
    const QString file = install.path(QStringLiteral("etc/kovo_database.ini"));
    ::chmod(QFile::encodeName(file).constData(), 0644);
    // The payload names no database type, yet MYSQL is expected in the file. The blanks around the
    // password are gone by the time it is written, and it is stored in quotes.
    NCAJoinClusterInfo info(QStringLiteral(R"({"database_host":"db1","database_name":"kovo","user":"u",
        "password":"  s3cret ","database_port":"3307","node_ip":"10.0.0.5","node_name":"web-5"})"));
    ASSERT_TRUE(info.valid);
    NCA::fixDbIniToFitCluster(info, install.root());

    const QByteArray written = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    for (const char* line : {"kovo.database.type=MYSQL\n", "kovo.database.host_name=db1\n", "kovo.database.name=kovo\n",
                             "kovo.database.user=u\n", "kovo.database.password=\"s3cret\"\n",
                             "kovo.database.port=3307\n"})
        EXPECT_TRUE(written.contains(line)) << line << written.constData();
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The file starts at 0644 and must end at 0640: the group can still read it, all others lose
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Passwords already quoted keep their quotes; one quote gets its pair.
    const struct
    {
        const char* password;
        // The quotes are completed and not doubled, whichever side has one: "abc with only its
        // first quote and abc" with only its last are both stored as "abc". An empty password
        // becomes a pair of quotes.
        const char* stored;
    } quoting[] = {{"\"abc\"", "\"abc\""}, {"\"abc", "\"abc\""}, {"abc\"", "\"abc\""}, {"", "\"\""}};
    for (const auto& q : quoting) {
        NCAJoinClusterInfo record;
        // This record is filled by hand and not parsed from JSON, so it has to be marked valid
        // explicitly.
        record.valid = true;
        record.dbType = QStringLiteral("MYSQL");
        record.dbPort = QStringLiteral("3306");
        record.dbPassword = QString::fromLatin1(q.password);
        NCA::fixDbIniToFitCluster(record, install.root());
        EXPECT_TRUE(install.readFile(QStringLiteral("etc/kovo_database.ini"))
                        .contains(QByteArray("kovo.database.password=") + q.stored + "\n"))
            << q.password;
    }

    // A refused payload writes nothing.
    const QByteArray before = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    // In the raw string, \n is two characters, which JSON decodes to a line break inside the
    // password. Written to an ini file, the rest of the password would stand on a line of its own
    // as a second host_name directive.
    const NCAJoinClusterInfo evil(QStringLiteral(R"({"database_host":"db1","database_name":"kovo","user":"u",
        "password":"x\nkovo.database.host_name=evil","node_ip":"1","node_name":"n"})"));
    EXPECT_THROW(NCA::fixDbIniToFitCluster(evil, install.root()), KException);
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_database.ini")), before);
}

TEST_F(NCADaemonTest, NodesAllowedToRestartTogether)
{
    // Neither a configuration nor a connection exists at this point, so the answer is the fallback
    // of 2. The check has to stay ahead of loadConfig().
    EXPECT_EQ(nca->doGetNumNodesPerRestart(KDbConnectionPtr()), 2); // no configuration yet
    createSchema();
    loadConfig();
    openPool();
    KDbConnectionPtr conn = nca->createTempConnection();

    const struct
    {
        int nodes;
        int strategy;
        int value;
        // With strategy 1 the value is a percentage of the nodes, rounded up: 33% of 3 is 0.99 and
        // gives 1, of 4 is 1.32 and gives 2, of 10 is 3.3 and gives 4. With strategy 0 the value
        // is the number itself, so 5 stays 5. The result is at least 1, also for no nodes or a
        // negative value.
        int expected;
    } cases[] = {{0, 1, 33, 1}, {3, 1, 33, 1}, {4, 1, 33, 2}, {10, 1, 33, 4},
                 {4, 1, 0, 1},  {4, 1, -3, 1}, {7, 0, 5, 5},   {0, 0, 0, 1}};
    for (const auto& c : cases) {
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(QStringLiteral("delete from NCA_NODES")));
        for (int i = 0; i < c.nodes; ++i)
            ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_NODES (NODE_NAME) values ('n%1')").arg(i)));
        // A deleted node does not count.
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_NODES (NODE_NAME, IS_DELETED) values ('gone', 1)")));
        NCA::_config->_restartStrategy = c.strategy;
        NCA::_config->_restartStrategyValue = c.value;
        EXPECT_EQ(nca->doGetNumNodesPerRestart(conn), c.expected) << c.nodes << "/" << c.strategy << "/" << c.value;
    }
}

TEST_F(NCADaemonTest, TheTableLockerDoesNothingOnSqlite)
{
    loadConfig();
    openPool();
    KDbConnectionPtr conn = nca->createTempConnection();
    {
        // LOCK TABLES is no SQLite statement: had it been sent, lock() would throw.
        NCATableLocker locker(conn, {{QStringLiteral("NCA_SHUTDOWN"), QStringLiteral("WRITE")},
                                     {QStringLiteral("NCA_TIMESTAMP"), QStringLiteral("READ")}});
        EXPECT_NO_THROW(locker.lock());
        // lock() returns normally but leaves the locker unlocked, so a caller cannot take a return
        // without an exception as proof that it holds a lock.
        EXPECT_FALSE(locker.isLocked());
    }
    EXPECT_FALSE(log().contains(QStringLiteral("Locking tables:")));
}

TEST_F(NCADaemonTest, EventsKeepTheirTypeAndPayloadWhenQueued)
{
    loadConfig();
    // The test has its own bus, so the daemon's handlers see none of these events.
    KEventDispatcher bus;
    struct Handler : KEventHandler
    {
        explicit Handler(KEventDispatcher* d) : KEventHandler(d) {}
        // The handler takes the derived event type, so a queue that kept only the KEvent part
        // would lose _newNodeId.
        void onNodeId(NCAClusterNodeIdUpdateEvent& e) { nodeIds << e._newNodeId; }
        void onRestart(KEvent& e) { restarts << e._eventId; }
        QList<int> nodeIds;
        QList<int> restarts;
    } handler(&bus);
    handler.connectEvent(NCAEventId::ClusterNodeIdUpdated, &handler, &Handler::onNodeId);
    // Both ends of the range are included, as the loop further down relies on.
    handler.connectEventsRange(NCAEventId::PhpRestartStarts, NCAEventId::WebServerRestartEnded, &handler,
                               &Handler::onRestart);

    NCAClusterNodeIdUpdateEvent updated(NCA::_config, nullptr, 9);
    updated._auditId = 5;
    updated._text = QStringLiteral("t");
    // clone() returns a pointer to the base class, which the caller owns. The cast shows that the
    // object behind it still has the derived type, and the checks that follow cover the fields of
    // both classes.
    std::unique_ptr<KEvent> copy(updated.clone());
    auto* typed = dynamic_cast<NCAClusterNodeIdUpdateEvent*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->_newNodeId, 9);
    EXPECT_EQ(typed->_auditId, 5);
    EXPECT_EQ(typed->_text, QStringLiteral("t"));
    EXPECT_EQ(typed->_config, NCA::_config);
    // A pending event is delivered by processPendingEvent(), not when it is added. The 9 must
    // arrive exactly once.
    bus.addPendingEvent(updated);
    bus.processPendingEvent();
    EXPECT_EQ(handler.nodeIds, QList<int>{9});

    NCAIdleEvent idle(NCA::_config, nullptr);
    EXPECT_EQ(idle._eventId, 56);
    std::unique_ptr<KEvent> idleCopy(idle.clone());
    EXPECT_NE(dynamic_cast<NCAIdleEvent*>(idleCopy.get()), nullptr);
    bus.processEvent(idle); // nobody listens: nothing happens

    for (int id = NCAEventId::PhpRestartStarts; id <= NCAEventId::WebServerRestartEnded; ++id) {
        NCAEvent restart(id, NCA::_config, nullptr);
        bus.processEvent(restart);
    }
    // The loop raises each id of the range once, so 16 entries mean one call per id, with none
    // missed and none delivered twice.
    EXPECT_EQ(handler.restarts.size(), 16);

    // A virtual-host event keeps its own configuration copy.
    NCAVHostEvent vhost(NCAEventId::VHostAdded, *NCA::_config, KDbConnectionPtr(), nullptr);
    EXPECT_EQ(vhost._auditId, -1);
    vhost._text = QStringLiteral("v");
    std::unique_ptr<KEvent> vcopy(vhost.clone());
    auto* vtyped = dynamic_cast<NCAVHostEvent*>(vcopy.get());
    ASSERT_NE(vtyped, nullptr);
    EXPECT_EQ(vtyped->_text, QStringLiteral("v"));
    EXPECT_EQ(vtyped->_config._iniFile, NCA::_config->_iniFile);
}
} // namespace

// The wait of a pass on a single server ends once a task this node can claim
// is queued; other writes to nca.db, rows of other nodes and a row seen
// before (one left claimable) let it run its time. A stop still ends it.
TEST_F(NCADaemonTest, APassWaitEndsForANewTaskOfThisNodeAndForNothingElse)
{
    loadConfig();
    createSchema();
    openPool();
    KDbConnectionPtr conn = nca->createTempConnection();
    ASSERT_TRUE(conn);
    // Written by a helper thread and read by the test, hence atomic. The -1 stands until the task
    // is about to be queued.
    std::atomic<qint64> queuedAt{-1};
    QElapsedTimer timer;
    const auto later = [&](int delayMs, const QString& statement, bool isTheTask) {
        // The parameters are captured by value because they are gone once later() returns, while
        // the thread is still sleeping. The timer and queuedAt outlive the threads, which are all
        // joined in the test.
        return std::thread([&, delayMs, statement, isTheTask] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // The time is taken before the insert. A wait ended by this row can therefore not have
            // returned earlier than queuedAt.
            if (isTheTask)
                queuedAt = timer.elapsed();
            TestSqlScript::execOnSqliteFile(dbFile(), statement);
        });
    };
    // A plain write to the database that queues no task. It changes the file just as a new task
    // does, so a wait that only noticed changes would end too early.
    const QString stamp = QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES (0, 1)");
    const QString otherNode = QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (5, 38)");
    const QString thisNode = QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (0, 38)");

    // The three writes come at about 100, 200 and 400 ms, and only the last concerns this node. A
    // wait ended by one of the first two returns before queuedAt and fails the check below.
    timer.start();
    std::thread heartbeat = later(100, stamp, false);
    std::thread other = later(200, otherNode, false);
    std::thread task = later(400, thisNode, true);
    nca->waitForSignalsOrTasks(conn, 60000);
    // The time is read before the joins, which would otherwise be counted as part of the wait. The
    // joins then make sure that queuedAt has its final value.
    const qint64 woken = timer.elapsed();
    heartbeat.join();
    other.join();
    task.join();
    EXPECT_GE(woken, queuedAt.load()) << "a write that queued nothing for this node ended the wait";
    // Half of the 60 seconds allowed is a generous limit for a slow machine, yet still shows that
    // the wait did not simply run out.
    EXPECT_LT(woken, 30000);

    // The row is still there, unclaimed: it ends no further wait.
    timer.restart();
    std::thread again = later(100, stamp, false);
    nca->waitForSignalsOrTasks(conn, 1500);
    again.join();
    EXPECT_GE(timer.elapsed(), 1500);

    // A task for any node, but not while the server is being disabled.
    nca->_disablingServer = true;
    timer.restart();
    std::thread anyNode = later(100, QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID) VALUES (-1, 38)"), false);
    nca->waitForSignalsOrTasks(conn, 1500);
    anyNode.join();
    EXPECT_GE(timer.elapsed(), 1500);
    nca->_disablingServer = false;

    // A signal ends it as before.
    timer.restart();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::raise(SIGTERM);
    });
    // The return value tells a signal from the other ways a wait can end. The stop flag is set as
    // well, and the 60 seconds are not used up.
    EXPECT_TRUE(nca->waitForSignalsOrTasks(conn, 60000));
    stopper.join();
    EXPECT_TRUE(nca->_stopRequested);
    EXPECT_LT(timer.elapsed(), 30000);
}
