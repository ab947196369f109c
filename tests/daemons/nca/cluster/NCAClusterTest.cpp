// The daemon object in a cluster, against the private MariaDB server: node
// registration and reuse in NCA_NODES, the ini files and heartbeat that follow
// a commit, the join-cluster tasks, the table locks and a database outage.
#include "NCATestDaemon.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "NCADbInitData.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAJoinClusterInfo.h"
#include "NCANodeStatus.h"
#include "NCATableLocker.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestTcpProxy.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <thread>

namespace
{
// Each test prepares the ini files of a private installation, calls start() so the daemon object
// reads them and opens a pool on the test's schema, then calls a daemon method directly. Results
// are checked in the tables, in the ini files on disk, in the recorded service calls and in the
// log. pointAt() and setClusterNodeId() change files alone, so they have to run before start().
class NCAClusterTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the installation used below comes from it. A failed
        // ASSERT there returns from the base function alone, hence the HasFatalFailure() test
        // before going on.
        NCADaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        // addDatabase() replaces an existing connection of the same name, so a fresh UUID keeps
        // this one apart from the others in the process.
        admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QUuid::createUuid().toString());
        admin.setHostName(maria.host());
        admin.setPort(maria.port());
        admin.setUserName(maria.user());
        admin.setPassword(maria.password());
        admin.setDatabaseName(maria.database());
        ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(admin, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        pointAt(maria.port(), maria.database());
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so nca may not be set here. The
        // pool is the one start() created, and the fixture owns it.
        if (nca)
            delete nca->_db;
        admin.close();
        NCADaemonFixture::TearDown();
    }

    // The port is a parameter so that a test can put a proxy in front of the server, while host,
    // user and password stay those of maria. The last arg() call fills %3 to %5 in one pass, so a
    // percent sign in one of these values is not taken for a placeholder.
    void pointAt(int port, const QString& schema)
    {
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\nkovo.database.port=%2\n"
                                         "kovo.database.name=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
                              .arg(maria.host())
                              .arg(port)
                              .arg(schema, maria.user(), maria.password())
                              .toUtf8());
    }
    // Changes the value on disk; NCA::_config keeps the old one until start() loads the file
    // again.
    void setClusterNodeId(const QByteArray& id)
    {
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")),
                                    {{"kovo_server_daemon.cluster_node_id", id}});
    }
    // Can be called repeatedly in one test: each call reloads the settings and replaces the
    // previous pool and conn. Its ASSERT leaves just this helper, so a failure marks the test as
    // failed but does not stop it.
    void start()
    {
        loadConfig();
        NCADbInitData settings(*NCA::_config);
        delete nca->_db;
        nca->_db = new KDb(&settings);
        conn = nca->createTempConnection();
        ASSERT_TRUE(conn);
    }
    void sql(const QString& statement)
    {
        QSqlQuery q(admin);
        ASSERT_TRUE(q.exec(statement)) << statement.toStdString() << ": " << q.lastError().text().toStdString();
    }
    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(admin, select); }
    // The tables of this test's schema that some session holds locked.
    QList<QStringList> lockedTables()
    {
        return rows(QStringLiteral("show open tables from %1 where In_use > 0").arg(maria.database()));
    }
    // A cluster node id is node id, host, schema and join time joined by @. For id 5 this gives
    // "5@host@schema@", and tests compare the prefix because the join time behind it changes with
    // each registration.
    QString clusterPrefix(int id) const
    {
        return QStringLiteral("%1@%2@%3@").arg(id).arg(maria.host(), maria.database());
    }
    QString clusterNodeIdOnDisk() const
    {
        for (const QByteArray& line : install.readFile(QStringLiteral("etc/nca.ini")).split('\n'))
            if (line.startsWith("kovo_server_daemon.cluster_node_id="))
                return QString::fromUtf8(line.mid(int(qstrlen("kovo_server_daemon.cluster_node_id="))));
        return QStringLiteral("<none>");
    }

    TestMariaDb maria;
    // A session outside the daemon's pool: it can still query any table while the daemon's
    // connection is restricted by LOCK TABLES, and it bypasses the proxy in the outage test.
    QSqlDatabase admin;
    // Set by start(); a test that passes it on has to call start() first.
    KDbConnectionPtr conn;
};

// The two existing rows take ids 1 and 2, so the new row gets 3. That number has to appear alike
// in the configuration, both ini files, the table and the heartbeat.
TEST_F(NCAClusterTest, ANodeWithoutClusterNodeIdRegistersAFreshRow)
{
    // Two members are there already.
    sql(QStringLiteral("insert into NCA_NODES (NODE_NAME, JTIME) values ('a', '1.1'), ('b', '1.2')"));
    start();
    ASSERT_TRUE(NCA::isClusterSetup());
    nca->doResolveNodeId(conn, false);

    EXPECT_EQ(NCA::_config->_nodeId, 3);
    const QString clusterNodeId = NCA::_config->_clusterNodeId;
    EXPECT_TRUE(clusterNodeId.startsWith(clusterPrefix(3))) << clusterNodeId.toStdString();
    EXPECT_EQ(clusterNodeIdOnDisk(), clusterNodeId);
    EXPECT_TRUE(ini("etc/KovoGlobalDirectives.ini").contains("\nkovo.node_id=3\n"));
    const QList<QStringList> row = rows(QStringLiteral("select NODE_NAME, JTIME, IS_DELETED from NCA_NODES where NODE_ID=3"));
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row[0][0], NCANodeStatus::getBestNodeName());
    // The row's JTIME and the last part of the cluster node id have to be the same value.
    EXPECT_EQ(row[0][1], NCAConfig::joinTimeFromClusterNodeId(clusterNodeId));
    // The whole list is compared, so the order counts and an additional service call would fail
    // the test.
    EXPECT_EQ(services.calls,
              (QStringList{QStringLiteral("restartServer kind 3"), QStringLiteral("schedulerNodeId 3")}));
    // The heartbeat was replaced by one stamping under the new id.
    ASSERT_TRUE(nca->_isAliveThread);
    EXPECT_EQ(nca->_isAliveThread->nodeId(), 3);
}

TEST_F(NCAClusterTest, ThreeNodesSharingTheSchemaEachKeepTheirOwnId)
{
    // Three installations, all pointing at this test's schema, start one
    // after another, then restart in another order.
    std::vector<std::unique_ptr<TestInstallation>> nodes;
    // Stands in for a daemon start: the global configuration and the pool are replaced, so nothing
    // from the previous node stays in memory and its id can come from its own ini files alone.
    const auto resolve = [this](TestInstallation& node) {
        delete NCA::_config;
        NCA::_config = new NCAConfig(node.path(QStringLiteral("etc/nca.ini")));
        ASSERT_TRUE(NCA::_config->loadINISettings());
        NCADbInitData settings(*NCA::_config);
        delete nca->_db;
        nca->_db = new KDb(&settings);
        nca->doResolveNodeId(nca->createTempConnection(), false);
    };
    for (int i = 0; i < 3; ++i) {
        nodes.emplace_back(new TestInstallation);
        nodes.back()->writeFile(QStringLiteral("etc/kovo_database.ini"), install.readFile(QStringLiteral("etc/kovo_database.ini")));
        resolve(*nodes.back());
        EXPECT_EQ(NCA::_config->_nodeId, i + 1);
    }
    // The order differs from the first round so that ids cannot match by start order: the node at
    // index 2 now starts first and still has to get 3.
    for (int i : {2, 0, 1}) {
        resolve(*nodes[size_t(i)]);
        EXPECT_EQ(NCA::_config->_nodeId, i + 1);
        EXPECT_TRUE(nodes[size_t(i)]->readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"))
                        .contains(QByteArray("\nkovo.node_id=") + QByteArray::number(i + 1) + "\n"));
    }
    // Still three rows after six starts: a restart reuses its row instead of inserting another.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_NODES")), QList<QStringList>{TestSqlScript::row({"3"})});
}

TEST_F(NCAClusterTest, AJoinTakesNameAndAddressFromItsParametersAndRestartsForTheJoin)
{
    setClusterNodeId("0@x@y@1"); // a node part of 0 counts as none
    start();
    // The host and schema named here are not contacted, since registration runs on conn. What
    // counts is the node name and address, which have to end up in the row.
    const NCAJoinClusterInfo join(QStringLiteral(R"({"database_host":"h","database_name":"s","user":"u",
        "password":"p","node_ip":"10.0.0.7","node_name":"web-7","auditId":"4"})"));
    ASSERT_TRUE(join.valid);
    nca->doResolveNodeId(conn, false, &join);
    EXPECT_EQ(NCA::_config->_nodeId, 1);
    EXPECT_EQ(rows(QStringLiteral("select NODE_NAME, NODE_IP from NCA_NODES")),
              QList<QStringList>{TestSqlScript::row({"web-7", "10.0.0.7"})});
    // A join asks for restart kind 2, where a plain registration asks for kind 3.
    EXPECT_TRUE(services.calls.contains(QStringLiteral("restartServer kind 2")));
}

TEST_F(NCAClusterTest, ARestartingMemberKeepsItsIdAndRowButGetsANewJoinTime)
{
    sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, JTIME, NODE_IP, STATUS_CODE, SERVER_FLAGS) "
                       "values (5, 'web-5', '100.1', '10.0.0.5', 3, 1)"));
    const QByteArray old = clusterPrefix(5).toUtf8() + "100.1";
    setClusterNodeId(old);
    // The global directive already holds 5, so resolving to 5 leaves the node id as it was and no
    // restart is requested.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), {{"kovo.node_id", "5"}});
    start();
    nca->doResolveNodeId(conn, false);

    EXPECT_EQ(NCA::_config->_nodeId, 5);
    EXPECT_NE(NCA::_config->_clusterNodeId, QString::fromUtf8(old));
    EXPECT_TRUE(NCA::_config->_clusterNodeId.startsWith(clusterPrefix(5)));
    EXPECT_EQ(clusterNodeIdOnDisk(), NCA::_config->_clusterNodeId);
    // Name, address, status and flags have to survive; a row that was deleted and inserted anew
    // would lose them.
    EXPECT_EQ(rows(QStringLiteral("select NODE_NAME, NODE_IP, STATUS_CODE, SERVER_FLAGS from NCA_NODES")),
              QList<QStringList>{TestSqlScript::row({"web-5", "10.0.0.5", "3", "1"})});
    EXPECT_FALSE(services.calls.join(QLatin1Char(',')).contains(QStringLiteral("restartServer")));
    EXPECT_TRUE(log().contains(QStringLiteral("Node ID is now set to 5 No restart is needed")));

    // Forced, the same member restarts all the same.
    nca->doResolveNodeId(conn, true);
    // The calls accumulate over the test, but the check above found no restart, so this one comes
    // from the forced call.
    EXPECT_TRUE(services.calls.contains(QStringLiteral("restartServer kind 3")));
}

TEST_F(NCAClusterTest, AnIdIssuedByAnotherDatabaseIsNotReused)
{
    sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, JTIME) values (5, 'other', '1.1')"));
    // The cases run in order on the same table. The first finds row 5 taken by 'other' and gets
    // the next number, 6; the second then finds rows 5 and 6, so 9 is still free.
    const struct
    {
        QByteArray clusterNodeId;
        int expected;
    } cases[] = {
        // The row exists, but the id came from another schema: a new id.
        {"5@" + maria.host().toUtf8() + "@elsewhere@1.1", 6},
        // No row of that id here: the node takes the same number.
        {"9@otherhost@" + maria.database().toUtf8() + "@1.1", 9},
    };
    for (const auto& c : cases) {
        setClusterNodeId(c.clusterNodeId);
        start();
        nca->doResolveNodeId(conn, false);
        EXPECT_EQ(NCA::_config->_nodeId, c.expected) << c.clusterNodeId.constData();
        EXPECT_TRUE(NCA::_config->_clusterNodeId.startsWith(clusterPrefix(c.expected)));
    }
    // The existing member's row must not be taken over by the node that arrived with the same
    // number.
    EXPECT_EQ(rows(QStringLiteral("select NODE_NAME from NCA_NODES where NODE_ID=5")),
              QList<QStringList>{TestSqlScript::row({"other"})});
}

TEST_F(NCAClusterTest, WithoutTheClusterNodeIdDirectiveNothingChangesAnywhere)
{
    QByteArray ncaIni = install.readFile(QStringLiteral("etc/nca.ini"));
    // Removes the whole line, not just its value: an empty directive leads to a fresh
    // registration, a missing one to no registration at all.
    ncaIni.replace("kovo_server_daemon.cluster_node_id=\n", "");
    install.writeFile(QStringLiteral("etc/nca.ini"), ncaIni);
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), {{"kovo.node_id", "2"}});
    // Taken after node_id was set to 2, so the comparison below catches any later write to the
    // file.
    const QByteArray globals = install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    start();
    nca->doResolveNodeId(conn, false);

    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_NODES")), QList<QStringList>{TestSqlScript::row({"0"})});
    EXPECT_EQ(NCA::_config->_nodeId, 2);
    EXPECT_EQ(install.readFile(QStringLiteral("etc/nca.ini")), ncaIni);
    EXPECT_EQ(install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")), globals);
    EXPECT_TRUE(services.calls.isEmpty()) << services.calls.join(QLatin1Char(',')).toStdString();
    // Giving up early must not leave a transaction open on the caller's connection.
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_TRUE(log().contains(
        QStringLiteral("NCA::doRegisterNode() Unable to locate directive: 'kovo_server_daemon.cluster_node_id'")));
}

TEST_F(NCAClusterTest, PlacingTheJoinTasksInsertsAJoinAndARestartForThisNode)
{
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), {{"kovo.node_id", "4"}});
    start();
    nca->doPlaceJoinClusterTask(conn);

    // Sorting by the sequence shows the insertion order: the join, task 3, has to come before the
    // restart, task 0.
    const QList<QStringList> tasks =
        rows(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA from NCA_TASKS order by NCA_TASKS_SEQUENCE"));
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(tasks[0][0], QStringLiteral("4"));
    EXPECT_EQ(tasks[0][1], QStringLiteral("3"));
    EXPECT_EQ(tasks[1], TestSqlScript::row({"4", "0", "[0]"}));
    // The stored text is parsed with the class that reads join parameters, so the test covers that
    // the written task can be read back.
    const NCAJoinClusterInfo join(tasks[0][2]);
    ASSERT_TRUE(join.valid) << join.errorText.toStdString();
    EXPECT_EQ(join.dbHost, maria.host());
    EXPECT_EQ(join.dbSchemaName, maria.database());
    EXPECT_EQ(join.dbPort, QString::number(maria.port()));
    EXPECT_EQ(join.nodeName, NCANodeStatus::getBestNodeName());
    EXPECT_FALSE(join.nodeIp.isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Locking tables: LOCK TABLES NCA_TASKS WRITE")));
    // The lock is gone with the operation.
    EXPECT_EQ(lockedTables().size(), 0);
}

TEST_F(NCAClusterTest, TheTableLockerSendsOneStatementAndReleasesItsLocks)
{
    start();
    {
        // The pairs are joined in list order into one LOCK TABLES statement. The inner block ends
        // the locker's life, and its destructor is what releases the locks checked afterwards.
        NCATableLocker locker(conn, {{QStringLiteral("NCA_SHUTDOWN"), QStringLiteral("WRITE")},
                                     {QStringLiteral("NCA_TIMESTAMP"), QStringLiteral("READ")}});
        locker.lock();
        EXPECT_TRUE(locker.isLocked());
        EXPECT_EQ(lockedTables().size(), 2);
        // Under LOCK TABLES the connection reaches only its locked tables.
        QSqlQuery q(conn->getDatabase());
        EXPECT_FALSE(q.exec(QStringLiteral("select count(*) from NCA_NODES")));
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Locking tables: LOCK TABLES NCA_SHUTDOWN WRITE,NCA_TIMESTAMP READ")));
    EXPECT_EQ(lockedTables().size(), 0);

    // Refused locks are thrown and leave nothing to release.
    for (const NCATableLocker::TableList& tables :
         {NCATableLocker::TableList{{QStringLiteral("NO_SUCH_TABLE"), QStringLiteral("WRITE")}},
          NCATableLocker::TableList{}}) {
        // The server refuses the first list because the table does not exist, and the empty one
        // because LOCK TABLES without a table is a syntax error.
        NCATableLocker locker(conn, tables);
        EXPECT_THROW(locker.lock(), KException);
        EXPECT_FALSE(locker.isLocked());
    }
    // One or two spaces before the line end are both accepted.
    EXPECT_TRUE(log().contains(QStringLiteral("Locking tables: LOCK TABLES \n")) ||
                log().contains(QStringLiteral("Locking tables: LOCK TABLES  \n")));
}

TEST_F(NCAClusterTest, ADatabaseOutageIsWaitedOutAndAnnouncedOnce)
{
    // Only the daemon's connections go through the proxy, so cutting it looks like an outage while
    // the server keeps running.
    TestTcpProxy proxy("127.0.0.1", maria.port());
    pointAt(proxy.port(), maria.database());
    start();

    int restored = 0;
    // A local class cannot use the test's local variables, so the counter is reached through a
    // pointer, which has to be set before the event is connected.
    struct Counter : KEventHandler
    {
        Counter() : KEventHandler(NCAEventDispatcher::get()) {}
        int* count = nullptr;
        void onRestored(KEvent&) { ++*count; }
    } counter;
    counter.count = &restored;
    counter.connectEvent(NCAEventId::DatabaseConnectionRestored, &counter, &Counter::onRestored);

    proxy.cut();
    // createTempConnection() blocks this thread until the database is back, so the proxy has to be
    // restored from another one.
    std::thread back([&proxy] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        proxy.restore();
    });
    QElapsedTimer timer;
    timer.start();
    KDbConnectionPtr after = nca->createTempConnection();
    // Joined before the ASSERT below: returning with a joinable std::thread would terminate the
    // whole test program.
    back.join();

    ASSERT_TRUE(after);
    // The thread's 10 s sleep may begin before the timer does, so the bound of 9000 ms leaves a
    // second of slack while still proving that the call waited.
    EXPECT_GE(timer.elapsed(), 9000);
    QSqlQuery q(after->getDatabase());
    EXPECT_TRUE(q.exec(QStringLiteral("select 1")));
    EXPECT_EQ(restored, 1);
    // However many attempts fail in between, the scheduler is paused once and started once.
    EXPECT_EQ(services.calls, (QStringList{QStringLiteral("pauseScheduler"), QStringLiteral("startScheduler")}));
    const QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("Lost connection to database")), 1);
    EXPECT_EQ(text.count(QStringLiteral("Reconnected to the database!")), 1);
    EXPECT_EQ(text.count(QStringLiteral("Failed to created database connection")), 1);
}
} // namespace
