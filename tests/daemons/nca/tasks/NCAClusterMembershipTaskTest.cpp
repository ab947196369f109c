// A single server joining a real MariaDB cluster and leaving it again, with
// the daemon re-initialised on the other database each time; members being
// told, removing another member, a node the cluster removed leaving from the
// main loop, and checking join parameters; a join redeploying what the
// cluster has deployed.
#include "KDb.h"
#include "KDbConnection.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "NCAClusterMembershipTaskHandler.h"
#include "NCADeploymentHandler.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAJoinClusterEvent.h"
#include "NCAJoinClusterInfo.h"
#include "NCANetwork.h"
#include "NCANodeAddEvent.h"
#include "NCANodeRemovedEvent.h"
#include "NCASchdulerThreadEnabler.h"
#include "NCASchedulerThread.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATestDaemon.h"
#include "TestEnvironment.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <sys/stat.h>

namespace
{
/// Records the membership events with what each carried; can refuse the
/// shutdown slot (event 8) and run a step of the test at event 4.
class MembershipRecorder : public KEventHandler
{
public:
    // The ids are grouped by handler because the handlers take different event classes and read
    // different members from them. An id connected here has to appear with the same handler in the
    // destructor.
    MembershipRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        // A join that succeeds shows up as 2, 3, 4, 5 in that order; with something to redeploy
        // from the cluster, 70 comes between 4 and 5.
        for (int id : {2, 3, 4, 5})
            connectEvent(id, this, &MembershipRecorder::onJoin);
        // Events 0 and 1 frame this node's own leaving, 57 and 58 the removal of another member;
        // both pairs carry a flag and a node address.
        for (int id : {0, 1, 57, 58})
            connectEvent(id, this, &MembershipRecorder::onDisconnect);
        // For these only the id is kept. 54 marks a failed join, 51 a refused removal request, 70
        // and 71 the start and end of the redeployment stage. An unexpected one breaks the
        // whole-list comparisons in the tests.
        for (int id : {8, 50, 51, 54, 70, 71})
            connectEvent(id, this, &MembershipRecorder::onPlain);
        connectEvent(45, this, &MembershipRecorder::onRemoved);
        connectEvent(46, this, &MembershipRecorder::onAdded);
    }
    // Undoes the constructor's connections one by one, so the dispatcher, which outlives this
    // object, has no handler of a destroyed recorder to call.
    ~MembershipRecorder() override
    {
        for (int id : {2, 3, 4, 5})
            disconnectEvent(id, this, &MembershipRecorder::onJoin);
        for (int id : {0, 1, 57, 58})
            disconnectEvent(id, this, &MembershipRecorder::onDisconnect);
        for (int id : {8, 50, 51, 54, 70, 71})
            disconnectEvent(id, this, &MembershipRecorder::onPlain);
        disconnectEvent(45, this, &MembershipRecorder::onRemoved);
        disconnectEvent(46, this, &MembershipRecorder::onAdded);
    }
    // Turns the event's connection into a word, so that an expected line shows on which side of
    // the database switch the event was raised. An event without a connection gives "none" instead
    // of a null dereference.
    static QString db(const NCAEvent& event)
    {
        return !event._connection ? QStringLiteral("none")
                                  : (event._connection->isSQlite() ? QStringLiteral("sqlite") : QStringLiteral("mysql"));
    }
    void onJoin(NCAJoinClusterEvent& event)
    {
        seen << QStringLiteral("%1 %2 %3 %4")
                    .arg(event._eventId)
                    .arg(db(event))
                    .arg(event._succeeded)
                    .arg(event._joinInfo.nodeIp);
        // The hook runs inside the dispatch, after the event was recorded, so the join is halfway
        // through when the test's step takes effect. An empty std::function must not be called,
        // hence the second condition.
        if (event._eventId == 4 && atEvent4)
            atEvent4();
    }
    void onDisconnect(NCADisconnectClusterEvent& event)
    {
        // Same layout as for the join events. An empty address leaves a trailing blank, which the
        // expected "57 mysql 1 " for an unknown node id relies on.
        seen << QStringLiteral("%1 %2 %3 %4").arg(event._eventId).arg(db(event)).arg(event._flag).arg(event._nodeIp);
    }
    void onPlain(NCAEvent& event)
    {
        seen << QStringLiteral("%1").arg(event._eventId);
        // The event is recorded before it is refused, so a vetoed leave still shows "8" and
        // nothing after it.
        if (event._eventId == 8 && veto)
            event._stopProcessing = true;
    }
    void onRemoved(NCANodeRemovedEvent&) { seen << QStringLiteral("45"); }
    void onAdded(NCANodeAddEvent&) { seen << QStringLiteral("46"); }

    // Lines in order of arrival. Tests clear it between steps so that a comparison covers one step
    // and not the join that came before.
    QStringList seen;
    // While true, event 8 is stopped, as if the shutdown slot were taken by another node.
    bool veto = false;
    std::function<void()> atEvent4;
};

// Returns the result set as text, columns in select order, so rows from SQLite and MariaDB compare
// alike. A failing statement marks the test as failed but still returns an empty list; ASSERT
// macros cannot be used in a function that returns a value.
QList<QStringList> rowsOf(const QSqlDatabase& db, const QString& select)
{
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString() << " " << select.toStdString();
    QList<QStringList> result;
    while (q.next()) {
        QStringList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
        result << row;
    }
    return result;
}
} // namespace

// Sets up a daemon on a local SQLite file next to a MariaDB that already has two members. Tests
// queue a task row, run it through the dispatcher and then look at both databases, the ini files,
// the log and the recorded events. The checks use connections of their own (`cluster`, `local`),
// so they work whichever database the daemon is on at that moment.
class NCAClusterMembershipTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        // A fatal failure in the base class only returns from the base's SetUp; without this check
        // the set-up would go on with a half-made installation.
        if (HasFatalFailure())
            return;
        // The periodic checks would queue tasks of their own between the ones run here.
        NCASchedulerThread::_startupParts = NCASchedulerThread::NoParts;
        // Kept as a member so that the setting lasts for the whole test; TearDown resets it.
        _tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        QString error;
        // The local schema has to exist before the daemon is initialised on this file further
        // down.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();

        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        // Qt registers connections by name, and a second one under the same name replaces the
        // first. The random name keeps this connection apart from the daemon's and from those of
        // `local`.
        admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QUuid::createUuid().toString());
        admin.setHostName(maria->host());
        admin.setPort(maria->port());
        admin.setUserName(maria->user());
        admin.setPassword(maria->password());
        admin.setDatabaseName(maria->database());
        ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
        ASSERT_TRUE(TestSqlScript::run(admin, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        // Two members already in the cluster.
        for (int id = 1; id <= 2; ++id) {
            clusterSql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                                      "(%1, 'member%1', '10.0.0.%1', 0)")
                           .arg(id));
            // The current time makes both members look alive.
            clusterSql(QStringLiteral("insert into NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) values (%1, UNIX_TIMESTAMP())")
                           .arg(id));
        }

        install.writeFile(QStringLiteral("etc/sessd.ini"), "kovo_sc.allowed_hosts=10.0.0.1,10.0.0.2\n");
        ::chmod(QFile::encodeName(install.path(QStringLiteral("etc/kovo_database.ini"))).constData(), 0640);

        // The single server as it runs before the join.
        NCAConfig::s_iniFile = install.path(QStringLiteral("etc/nca.ini"));
        // The null last argument means that no join is under way: a plain start from the ini file.
        ASSERT_TRUE(nca->initialize(NCAConfig::s_iniFile, false, nullptr));
        ASSERT_FALSE(NCA::isClusterSetup());
        // Has to happen before a task is run, because `run` goes through the dispatch table to
        // find its handler.
        NCATaskDispatchTable::installBuiltHandlers();
        NCAEventDispatcher::get()->_currentAuditId = 0;
        // Created last, so the events of the initialisation above are not in `seen` and tests
        // start from an empty list.
        recorder.reset(new MembershipRecorder);
    }
    // Takes things down in reverse dependency order: handlers and threads first, then the daemon's
    // pool and the daemon, then the test's connection, and the database server after everything
    // that was connected to it.
    void TearDown() override
    {
        // A static, so it would otherwise stay changed for the tests that follow in the same
        // process.
        NCASchedulerThread::_startupParts = NCASchedulerThread::AllParts;
        recorder.reset();
        // The table is shared by the whole process; the range covers the task ids used in these
        // tests, with -1 included.
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        // The scheduler thread and the network connections end while the daemon object and its
        // pool still exist.
        NCASchedulerThread::shutdown(true);
        NCANetwork::get().closeAllConnections();
        // The pool the last initialisation made is the daemon object's to
        // release only when its service main ends.
        if (nca)
            delete nca->_db;
        nca.reset();
        // SetUp may have stopped before this connection was opened, so it is checked first.
        if (admin.isOpen())
            admin.close();
        maria.reset();
        _tmpDir.reset();
        NCADaemonFixture::TearDown();
    }

    // Works on the cluster directly, past the daemon, to prepare or damage its state. A failing
    // statement marks the test as failed, but the ASSERT leaves only this helper; the calling test
    // carries on unless it checks for itself.
    void clusterSql(const QString& statement)
    {
        QSqlQuery q(admin);
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    // Reads the cluster even after the node has left it, since it does not depend on the daemon's
    // current connection.
    QList<QStringList> cluster(const QString& select) { return rowsOf(admin, select); }
    // Opens the SQLite file anew for each query and closes it again, so that no handle of the test
    // stays on the file while the daemon switches databases.
    QList<QStringList> local(const QString& select)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        db.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
        EXPECT_TRUE(db.open());
        QList<QStringList> result = rowsOf(db, select);
        // The name is copied first because the handle is about to be emptied. Qt complains when a
        // connection is removed while a QSqlDatabase object still refers to it, so `db` is
        // replaced by an empty one before the removal. The rows were already copied into `result`.
        const QString name = db.connectionName();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return result;
    }

    // Builds the text the join and validation tasks take. A negative port stands for the running
    // server's; tests pass a closed port to provoke a refused connection. The output is compact
    // JSON, and several tests edit it by replacing exact text such as "node_name":"newcomer", so
    // spacing must not change.
    QByteArray joinPayload(int port = -1) const
    {
        QJsonObject o;
        o.insert(QStringLiteral("database_host"), maria->host());
        // Written as a string on purpose: the validation test shows that a numeric port makes the
        // payload invalid.
        o.insert(QStringLiteral("database_port"), QString::number(port < 0 ? maria->port() : port));
        o.insert(QStringLiteral("database_name"), maria->database());
        o.insert(QStringLiteral("user"), maria->user());
        o.insert(QStringLiteral("password"), maria->password());
        // Outside the members' 10.0.0.x range, so that this node's address is unmistakable in
        // rows, ini files and event lines.
        o.insert(QStringLiteral("node_ip"), QStringLiteral("10.9.9.9"));
        o.insert(QStringLiteral("node_name"), QStringLiteral("newcomer"));
        o.insert(QStringLiteral("username"), QStringLiteral("admin"));
        o.insert(QStringLiteral("remoteAddr"), QStringLiteral("192.0.2.7"));
        o.insert(QStringLiteral("baseUrl"), QStringLiteral("http://gui/join"));
        o.insert(QStringLiteral("creationTime"), 1700000000);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }

    /// Queues a row on the connection and runs it the way the main loop does.
    void run(KDbConnectionPtr conn, int taskId, int nodeId, const QByteArray& extraData)
    {
        // Two task objects are used: the first writes the row, the second is filled from the
        // database. What runs is therefore what was stored, not what was set here.
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = taskId;
        task._nodeId = nodeId;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        // If some other waiting row was claimed instead, the helper stops before running it. This
        // is one reason why tests empty NCA_TASKS between steps.
        ASSERT_EQ(claimed._taskId, taskId);
        // A handler's exception is not caught here; tests that expect one spell these steps out
        // themselves.
        claimed.process(*nca, *conn.Get());
    }

    int databaseIniMode() const
    {
        struct stat st;
        ::stat(QFile::encodeName(install.path(QStringLiteral("etc/kovo_database.ini"))).constData(), &st);
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
        // plain 0640 file gives 0640.
        return int(st.st_mode & 07777);
    }
    // Reads one setting straight from an ini file, without the daemon's own parser. The first
    // matching line counts, and "<missing>" tells an absent directive from one with an empty
    // value.
    QString directive(const char* file, const QString& name) const
    {
        for (const QByteArray& line : install.readFile(QString::fromLatin1(file)).split('\n')) {
            // The '=' belongs to the match, so a directive whose name merely begins with the
            // wanted one is not taken. The value starts one character past the name.
            if (line.startsWith(name.toUtf8() + '='))
                return QString::fromUtf8(line.mid(name.size() + 1)).trimmed();
        }
        return QStringLiteral("<missing>");
    }

    /// Owner, group and mode of every plain file under etc/.
    QMap<QString, QString> etcOwners() const
    {
        // A sorted map keyed by full path: two snapshots compare equal whatever order the
        // directory is read in, and a file added or lost makes them differ as well.
        QMap<QString, QString> owners;
        QDirIterator it(install.path(QStringLiteral("etc")), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            struct stat st;
            // The ids stay numeric, so no such users need to exist, and the mode is printed in
            // octal: root, group 33 and 0640 become "0:33 640".
            if (::lstat(QFile::encodeName(file).constData(), &st) == 0)
                owners.insert(file, QStringLiteral("%1:%2 %3")
                                        .arg(QString::number(st.st_uid), QString::number(st.st_gid),
                                             QString::number(st.st_mode & 07777, 8)));
        }
        return owners;
    }
    /// Gives the files under etc/ owners, groups and modes of a set-up with
    /// daemons of the web server's user: kovo_database.ini root:www-data 0640
    /// among them. What they were given.
    QMap<QString, QString> handEtcFilesOver()
    {
        struct Owner
        {
            uid_t uid;
            gid_t gid;
            mode_t mode;
        };
        // Three different combinations are dealt out in turn, so that a rewrite giving all files
        // one common owner or mode would be noticed.
        const Owner others[] = {{0, 33, 0644}, {33, 33, 0600}, {1234, 5678, 0664}};
        int n = 0;
        // The keys are a copied, sorted list, so changing the files inside the loop does not
        // disturb it and the same file set gets the same owners on each run.
        for (const QString& file : etcOwners().keys()) {
            const QByteArray native = QFile::encodeName(file);
            // Only one branch of the conditional is evaluated, so the database ini does not use up
            // a turn of `n`.
            const Owner owner = file.endsWith(QLatin1String("/kovo_database.ini")) ? Owner{0, 33, 0640} : others[n++ % 3];
            EXPECT_EQ(::chown(native.constData(), owner.uid, owner.gid), 0) << native.constData();
            EXPECT_EQ(::chmod(native.constData(), owner.mode), 0) << native.constData();
        }
        // Reads the result back from disk rather than assuming that the changes took effect.
        return etcOwners();
    }

    // Runs the join, task 3, the way a single server gets it: queued in the local file for node 0.
    // Its checks are fatal only to the helper, so callers follow it with a check of their own
    // before they rely on being in the cluster.
    void join()
    {
        KDbConnectionPtr conn = nca->createTempConnection();
        ASSERT_TRUE(conn->isSQlite());
        run(conn, 3, 0, joinPayload());
    }

    // The server must outlive `admin`'s connection; TearDown closes that first.
    std::unique_ptr<TestMariaDb> maria;
    // The test's own connection to the cluster schema, independent of the daemon's pool.
    QSqlDatabase admin;
    std::unique_ptr<MembershipRecorder> recorder;
    std::unique_ptr<TestEnvironmentVariable> _tmpDir;
};

// Follows one node through the whole cycle: joining as node 3, taking a task from the cluster,
// then leaving through task 1. Rows planted before the leave show what is deleted from the
// cluster, what is copied home and what is left alone.
TEST_F(NCAClusterMembershipTest, ASingleServerJoinsTheClusterAndLeavesItAgain)
{
    join();
    if (HasFatalFailure())
        return;

    // The daemon now works on the cluster schema under a new id.
    ASSERT_TRUE(NCA::isClusterSetup());
    // The next id after the two members already there.
    EXPECT_EQ(NCA::_config->_nodeId, 3);
    EXPECT_FALSE(nca->createTempConnection()->isSQlite());
    EXPECT_EQ(directive("etc/kovo_database.ini", "kovo.database.type"), QStringLiteral("MYSQL"));
    EXPECT_EQ(directive("etc/kovo_database.ini", "kovo.database.name"), maria->database());
    EXPECT_EQ(directive("etc/nca.ini", "kovo_server_daemon.node_ip"), QStringLiteral("10.9.9.9"));
    // No permission bit beyond 0640 may be set: 0600 and 0640 pass, while 0644 would leave 0004
    // and fail. The file holds the database password.
    EXPECT_EQ(databaseIniMode() & ~0640, 0) << std::oct << databaseIniMode();
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, NODE_IP from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1", "10.0.0.1"}, {"2", "10.0.0.2"}, {"3", "10.9.9.9"}}));
    // The members were told before (25, with the address) and after (9) the switch; not the newcomer.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA from NCA_TASKS where TASK_ID in (9, 25) "
                                     "order by NCA_TASKS_SEQUENCE")),
              (QList<QStringList>{{"1", "25", "10.9.9.9"}, {"2", "25", "10.9.9.9"}, {"1", "9", "<null>"}, {"2", "9", "<null>"}}));
    // The join row was in the local queue and must be gone from it, although the daemon has moved
    // to the other database meanwhile.
    EXPECT_EQ(local(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    // The re-initialisation on the cluster ran the redeployment stage (70).
    EXPECT_EQ(recorder->seen, QStringList({"2 sqlite 1 10.9.9.9", "3 mysql 1 10.9.9.9", "4 sqlite 1 10.9.9.9", "70",
                                           "5 mysql 1 10.9.9.9"}));
    // The audit entry is expected in the cluster, with the user and address taken from the join
    // payload.
    EXPECT_EQ(cluster(QStringLiteral("select A.AUDIT_TYPE, A.USERNAME, A.REMOTE_ADDR, P.PROGRESS from NCA_AUDIT A "
                                     "join NCA_AUDIT_PROGRESS P on P.AUDIT_ID = A.AUDIT_ID")),
              (QList<QStringList>{{"20", "admin", "192.0.2.7", "1"}}));
    // Its own tasks now come from the cluster.
    clusterSql(QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, "
                              "OWNER_NODE_ID) values (3, 78, '', 0, 0, -1)"));
    {
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(nca->createTempConnection(), true);
        EXPECT_EQ(claimed._taskId, 78);
    }
    // Empties the queue so that the leave is the next row claimed, and so that the later check
    // sees only what the leave itself queued.
    clusterSql(QStringLiteral("delete from NCA_TASKS"));

    // What the leaving node leaves behind or takes home.
    clusterSql(QStringLiteral("insert into NCA_VHOSTS (ID, NAME, PORT, UNIQUE_NAME) values (1, 'shop', 80, 'shop_80'), "
                              "(2, 'blog', 443, 'blog_443')"));
    clusterSql(QStringLiteral("insert into NCA_VHOSTS_BINDINGS (VHOST_ID, HOSTNAME, PORT) values (1, 'shop.test', 80), "
                              "(2, 'blog.test', 443)"));
    // Host 1 is on nodes 3 and 1, host 2 on node 3 alone. After the leave only the pair (1, 1) may
    // remain in the cluster.
    clusterSql(QStringLiteral("insert into NCA_VHOSTS_NODES (VHOST_ID, NODE_ID) values (1, 3), (2, 3), (1, 1)"));
    clusterSql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, DETAILS, TYPE) values "
                              "(3, 0, 'k', '', 1), (1, 0, 'k', '', 1)"));
    // A leftover in the local file from before the join. It must be gone after the leave, which
    // shows that the copy replaces the local hosts instead of adding to them.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                QStringLiteral("insert into NCA_VHOSTS (NAME, UNIQUE_NAME) values "
                                                               "('stale', 'stale_1')")));
    recorder->seen.clear();

    // The leave is addressed to the node's cluster id and runs on the cluster's connection, unlike
    // the join, which started on the local file.
    run(nca->createTempConnection(), 1, 3, QByteArray());

    ASSERT_FALSE(NCA::isClusterSetup());
    // Id 0 is the single server's; the cluster's id 3 must not survive the switch.
    EXPECT_EQ(NCA::_config->_nodeId, 0);
    EXPECT_TRUE(nca->createTempConnection()->isSQlite());
    EXPECT_EQ(directive("etc/kovo_database.ini", "kovo.database.type"), QStringLiteral("SQLITE"));
    EXPECT_EQ(databaseIniMode() & ~0640, 0) << std::oct << databaseIniMode();
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_TIMESTAMP order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    // The remaining members get task 8; the leaver gets none, and its own leave row is gone.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID from NCA_TASKS order by NCA_TASKS_SEQUENCE")),
              (QList<QStringList>{{"1", "8"}, {"2", "8"}}));
    EXPECT_EQ(cluster(QStringLiteral("select VHOST_ID, NODE_ID from NCA_VHOSTS_NODES")),
              (QList<QStringList>{{"1", "1"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_MESSAGES")), (QList<QStringList>{{"1"}}));
    // Both hosts were assigned to node 3 and come home with their cluster ids, which keeps the
    // VHOST_ID references in the bindings below valid.
    EXPECT_EQ(local(QStringLiteral("select ID, NAME, PORT, UNIQUE_NAME from NCA_VHOSTS order by ID")),
              (QList<QStringList>{{"1", "shop", "80", "shop_80"}, {"2", "blog", "443", "blog_443"}}));
    EXPECT_EQ(local(QStringLiteral("select VHOST_ID, HOSTNAME, PORT from NCA_VHOSTS_BINDINGS order by VHOST_ID")),
              (QList<QStringList>{{"1", "shop.test", "80"}, {"2", "blog.test", "443"}}));
    // Event 8 asks for the shutdown slot, 0 is raised while still on the cluster and 1 once the
    // daemon is back on the local file.
    EXPECT_EQ(recorder->seen,
              QStringList({"8", "0 mysql 1 10.9.9.9", "1 sqlite 1 10.9.9.9"}));
}

// Compares two ways of initialising a node that is already a member: a plain start, which must not
// restart anything, and a re-initialisation with join data, which must write the blueprint and
// restart even though the node id stays the same.
TEST_F(NCAClusterMembershipTest, OnlyAReinitialisationWritesTheClustersBlueprintHereAndThatRestartsTheNode)
{
    join();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(NCA::isClusterSetup());
    const int nodeId = NCA::_config->_nodeId;
    const QString synchronizing = QStringLiteral("Synchronizing server setup to disk...");

    // The daemon starting again as a member: its id stands and nothing was
    // written from the cluster, so nothing asks for a restart.
    services.calls.clear();
    // The log already contains the first join's lines, so only the difference from this count says
    // anything.
    int before = log().count(synchronizing);
    // Dropping the configuration and initialising from the ini file imitates a fresh start of the
    // daemon within the same process.
    delete NCA::_config;
    NCA::_config = nullptr;
    ASSERT_TRUE(nca->initialize(NCAConfig::s_iniFile, false, nullptr));
    EXPECT_EQ(NCA::_config->_nodeId, nodeId);
    EXPECT_EQ(log().count(synchronizing), before);
    // The calls are joined into one text so that a restart of any kind is found, not just one
    // exact entry.
    EXPECT_FALSE(services.calls.join(QLatin1Char(',')).contains(QStringLiteral("restartServer")))
        << services.calls.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Node ID is now set to %1 No restart is needed").arg(nodeId)));

    // Re-initialised by a join that keeps its id: the cluster's blueprint is
    // written to this node's files, and that alone restarts it for the join.
    services.calls.clear();
    before = log().count(synchronizing);
    // Has to stay alive during the initialisation below, which receives a pointer to it.
    const NCAJoinClusterInfo info(QString::fromUtf8(joinPayload()));
    ASSERT_TRUE(info.valid);
    // An empty ini path together with join data is the re-initialising form of the call; the start
    // above passed the file and a null pointer.
    ASSERT_TRUE(nca->initialize(QString(), false, &info));
    EXPECT_EQ(NCA::_config->_nodeId, nodeId);
    EXPECT_EQ(log().count(synchronizing), before + 1);
    EXPECT_TRUE(services.calls.contains(QStringLiteral("restartServer kind 2")))
        << services.calls.join(QLatin1Char(',')).toStdString();
}

// Walks through the redeployment stage after a join: work is queued, idle passes leave the node
// waiting while the queue has rows, and an empty queue ends the stage. A later plain start must
// then look at plugins only.
TEST_F(NCAClusterMembershipTest, AJoinRedeploysWhatTheClusterHasAndItsChecksWaitUntilTheDeploymentIsDone)
{
    // Member 1 runs a library, an application and a plugin of the cluster.
    clusterSql(
        QStringLiteral("insert into deployment_packages (package_id, name, version) values (1, 'router', '1.2'), "
                       "(3, 'zf', '3.1')"));
    // The descriptor ids identify the work in the queue later on: 13 is the library, 11 the
    // plugin, and 101, used by the application below, has no descriptor row here.
    clusterSql(QStringLiteral("insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values "
                              "(11, 1), (13, 3)"));
    clusterSql(QStringLiteral("insert into deployment_libs (lib_id) values (1)"));
    clusterSql(QStringLiteral("insert into deployment_libs_versions (lib_version_id, lib_id, task_descriptor_id) "
                              "values (31, 1, 13)"));
    // Status rows are written for node 1 only. The newcomer, node 3, therefore lacks the library,
    // the application and the plugin.
    clusterSql(QStringLiteral("insert into deployment_libs_status (lib_version_id, status, node_id) values "
                              "(31, 'ACTIVE', 1)"));
    clusterSql(QStringLiteral("insert into deployment_apps (app_id, base_url, user_app_name, is_defined) values "
                              "(1, 'http://shop/', 'shop', 0)"));
    clusterSql(QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id, "
                              "creation_time, is_stable) values (1, 1, 101, 10, 1)"));
    clusterSql(QStringLiteral("insert into deployment_app_status (app_version_id, status, node_id, install_path, "
                              "health_status) values (1, 'ACTIVE', 1, '/apps/1', 'HEALTH_OK')"));
    clusterSql(QStringLiteral("insert into deployment_plugins (plugin_id, unique_plugin_id) values (1, 'r')"));
    clusterSql(QStringLiteral("insert into deployment_plugins_versions (plugin_version_id, plugin_id, "
                              "task_descriptor_id, type_route) values (21, 1, 11, 1)"));
    // STAGED rather than ACTIVE, and still expected to be queued for the newcomer.
    clusterSql(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id) values "
                              "(21, 'STAGED', 1)"));

    // The daemon's deployment handler, with no deployment daemon to answer it.
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    const QString apdDb = KovoDbSQliteInfo::get(NCA::_config->_installDir).dbFileName(KovoDbSQliteInfo::APD);
    // Remembered so that the later check can tell whether the join created the local deployment
    // database by looking into it.
    const bool apdDbExisted = QFile::exists(apdDb);
    // The scheduler must be running beforehand, otherwise finding it paused later would prove
    // nothing.
    ASSERT_TRUE(NCASchedulerThread::instance()->isRunning());

    // The GUI's join row, taken up by the main loop.
    {
        // This time the row is only queued, not run through the helper, so that the main loop
        // claims it itself. The block ends the task object and its connection handle before the
        // pass switches databases.
        KDbConnectionPtr conn = nca->createTempConnection();
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = 3;
        task._nodeId = 0;
        task._extraData = joinPayload();
        task._auditId = 0;
        task.insert(conn);
    }
    // One pass does both: it runs the join and then its idle work, which already checks on the
    // redeployment.
    nca->mainLoopPass(0);
    ASSERT_TRUE(NCA::isClusterSetup());
    ASSERT_EQ(NCA::_config->_nodeId, 3);

    // What this node lacks is queued for the deployment daemon: libraries,
    // applications, plugins, in that order.
    EXPECT_EQ(
        cluster(QStringLiteral("select node_id, type, task_descriptor_id from deployment_tasks order by task_id")),
        (QList<QStringList>{{"3", "DEPLOY", "13"}, {"3", "REDEPLOY", "101"}, {"3", "DEPLOY", "11"}}));
    const QString text = log();
    // The two later positions are searched from here on, so equal lines from an earlier restart do
    // not count. The expected order is scheduler stopped, restart, then deployment.
    const int stage = text.indexOf(QStringLiteral("Shutting down scheduler for redeploy apps stage"));
    const int restart = text.indexOf(QStringLiteral("Triggering Kovo Utils restart mechanism"), stage);
    const int library = text.indexOf(QStringLiteral("Will deploy library zf 3.1"), stage);
    ASSERT_GE(stage, 0);
    EXPECT_LT(stage, restart);
    EXPECT_LT(restart, library);
    EXPECT_TRUE(text.contains(QStringLiteral("Node is disabled, scheduler thread will not start")));
    // Only the fourth entry is looked at: 2, 3 and 4 of the join come before it, so index 3 is the
    // start of the stage.
    EXPECT_EQ(recorder->seen.mid(3, 1), QStringList({"70"})) << recorder->seen.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(nca->_context.appsRedeployInProgress);

    // The idle pass after the join asked the cluster, not the local file it
    // came from: the work is not done, so the node stays redeploying and its
    // checks stay paused.
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"18"}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Updating node still in status REDEPLOYING")));
    // The pass asked the cluster about pending work, so the local deployment database must exist
    // exactly if it did before.
    EXPECT_EQ(QFile::exists(apdDb), apdDbExisted);
    EXPECT_TRUE(NCASchedulerThread::instance()->isPaused());

    // A second pass with the work still pending must change nothing; event 71 would mean that the
    // stage ended too early.
    nca->mainLoopPass(0);
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"18"}}));
    EXPECT_FALSE(recorder->seen.contains(QStringLiteral("71")));

    // The deployment daemon has done its work: the next idle pass ends the
    // stage and the checks run again.
    clusterSql(QStringLiteral("delete from deployment_tasks"));
    // The status returns from 18 to 0, event 71 follows and the scheduler is released.
    nca->mainLoopPass(0);
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"0"}}));
    EXPECT_TRUE(recorder->seen.contains(QStringLiteral("71")));
    EXPECT_FALSE(nca->_context.appsRedeployInProgress);
    EXPECT_FALSE(NCASchedulerThread::instance()->isPaused());

    // A start of the member's daemon checks only the plugins, and leaves the
    // node and its checks as they are.
    clusterSql(QStringLiteral("delete from deployment_plugins_status where node_id = 3"));
    // Cleared so that a 70 from this start could be told from the one the join raised.
    recorder->seen.clear();
    delete NCA::_config;
    NCA::_config = nullptr;
    ASSERT_TRUE(nca->initialize(NCAConfig::s_iniFile, false, nullptr));
    EXPECT_TRUE(log().contains(QStringLiteral("Checking if plugins need to be redeployed according to the cluster")));
    // Only the plugin is queued again. Library 13 and application 101 have no status row for node
    // 3 either, yet a plain start leaves them alone.
    EXPECT_EQ(
        cluster(QStringLiteral("select node_id, type, task_descriptor_id from deployment_tasks order by task_id")),
        (QList<QStringList>{{"3", "DEPLOY", "11"}}));
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"0"}}));
    EXPECT_FALSE(recorder->seen.contains(QStringLiteral("70")));
    EXPECT_FALSE(NCASchedulerThread::instance()->isPaused());
}

// A www-data taskd restarted by the join must still read the files it rewrote.
TEST_F(NCAClusterMembershipTest, EveryFileTheJoinAndTheLeaveRewriteKeepsItsOwnerGroupAndMode)
{
    // Giving files to other users with chown is reserved for root, so without it the premise
    // cannot be set up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other users need root";
    const QMap<QString, QString> owners = handEtcFilesOver();
    const QString databaseIni = install.path(QStringLiteral("etc/kovo_database.ini"));
    // Makes sure that the hand-over really produced the mixed ownership before the result is
    // compared with it.
    ASSERT_EQ(owners.value(databaseIni), QStringLiteral("0:33 640"));
    const QByteArray before = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    const QByteArray ncaIni = install.readFile(QStringLiteral("etc/nca.ini"));
    join();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(NCA::isClusterSetup());
    // Rewritten, and still whose they were.
    EXPECT_NE(install.readFile(QStringLiteral("etc/kovo_database.ini")), before);
    // Both ini files must have changed, otherwise unchanged ownership would be trivially true.
    EXPECT_NE(install.readFile(QStringLiteral("etc/nca.ini")), ncaIni);
    // Compares the whole of etc/, so a temporary or backup file left behind by the rewrite fails
    // the test too.
    EXPECT_EQ(etcOwners(), owners);

    run(nca->createTempConnection(), 1, 3, QByteArray());
    ASSERT_FALSE(NCA::isClusterSetup());
    EXPECT_EQ(directive("etc/kovo_database.ini", "kovo.database.type"), QStringLiteral("SQLITE"));
    EXPECT_EQ(etcOwners(), owners);
}

TEST_F(NCAClusterMembershipTest, AJoinWhoseRestartOnTheClusterFailsComesBackOnTheLocalDatabase)
{
    // Without root the files keep their present owners, and the test still checks that the
    // fallback does not alter them.
    const QMap<QString, QString> owners = ::geteuid() == 0 ? handEtcFilesOver() : etcOwners();
    const QByteArray before = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    // The cluster schema loses its node table while the join is under way.
    recorder->atEvent4 = [this] { clusterSql(QStringLiteral("drop table NCA_NODES")); };
    // By event 4 the cluster's settings have been tried, so the missing table is met only when the
    // daemon initialises itself on the cluster.
    join();

    EXPECT_FALSE(NCA::isClusterSetup());
    EXPECT_TRUE(nca->createTempConnection()->isSQlite());
    // Byte for byte the old file, not merely one that names SQLite again.
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_database.ini")), before);
    EXPECT_EQ(databaseIniMode() & ~0640, 0);
    // Put back whose it was.
    EXPECT_EQ(etcOwners(), owners);
    // The failure (54) comes before the closing event 5, which reports success 0 and the local
    // database. No 70 appears, as the redeployment stage was not reached.
    EXPECT_EQ(recorder->seen, QStringList({"2 sqlite 1 10.9.9.9", "3 mysql 1 10.9.9.9", "4 sqlite 1 10.9.9.9", "54",
                                           "5 sqlite 0 10.9.9.9"}));
    // The members heard of a newcomer (25) but never of its arrival (9).
    EXPECT_EQ(cluster(QStringLiteral("select TASK_ID from NCA_TASKS where TASK_ID = 9")), QList<QStringList>());
    // Its last line names why the start on the cluster failed.
    const QString text = log();
    const int at = text.indexOf(QStringLiteral("Unable to join cluster:"));
    ASSERT_GE(at, 0) << text.toStdString();
    // Cuts out the single log line, so that both texts below must stand in the same message.
    const QString line = text.mid(at, text.indexOf(QLatin1Char('\n'), at) - at);
    EXPECT_TRUE(line.contains(QStringLiteral("NCA_NODES"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("Going back to the local database"))) << line.toStdString();
}

// Three payloads that fail before anything is switched: incomplete parameters, a port nobody
// listens on and a wrong password. Each must use up its row, report once and leave both databases
// and both ini files as they were.
TEST_F(NCAClusterMembershipTest, AJoinThatCannotStartChangesNothingButTheRow)
{
    // Listening on port 0 lets the system choose a free port; closing the socket again leaves a
    // number on which connections are refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int deadPort = closed.serverPort();
    closed.close();
    const QByteArray databaseIni = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    const QByteArray ncaIni = install.readFile(QStringLiteral("etc/nca.ini"));
    QByteArray wrongPassword = joinPayload();
    // Matches the member name, quotes and value together, so that the same text elsewhere in the
    // payload is not replaced.
    wrongPassword.replace(QByteArray("\"password\":\"") + maria->password().toUtf8() + '"',
                          QByteArray("\"password\":\"Wrong-Word\""));
    // The settings of a refused connection are the join task's: the failure
    // names them so, and not the database ini file, which still holds the
    // node's own.
    const QString fromTheTask = QStringLiteral("(database %1, user %2) is set in the join task")
                                    .arg(maria->database(), maria->user());
    const struct
    {
        QByteArray payload;
        const char* line;
        // A second text the error must contain. An empty one is found in any string, so the
        // incomplete payload is judged by `line` alone.
        QString also;
    } cases[] = {
        {QByteArray(R"({"database_host":"h","database_name":"d","user":"u","password":"p","node_ip":"1.1.1.1"})"),
         "Unable to join cluster. Invalid database parameters provided.", QString()},
        {joinPayload(deadPort), "Unable to connect to cluster database:", fromTheTask},
        {wrongPassword, "Unable to connect to cluster database:", QStringLiteral("Access denied")},
    };
    // One connection serves all the cases, because none of them gets as far as switching the
    // database.
    KDbConnectionPtr conn = nca->createTempConnection();
    for (const auto& c : cases) {
        recorder->seen.clear();
        // Start of this case's part of the log, so that errors of the cases before it are not
        // counted again.
        const int from = log().size();
        run(conn, 3, 0, c.payload);
        EXPECT_EQ(recorder->seen, QStringList({"54"})) << c.line;
        // One ERROR, the join's own.
        QStringList errors;
        for (const QString& line : log().mid(from).split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String(" ERROR] ")))
                errors << line;
        }
        // Fatal, because errors[0] is read right after it.
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors[0].contains(QString::fromLatin1(c.line))) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.also)) << errors[0].toStdString();
        // Applies to both refused connections, including the wrong password, whose `also` names
        // the server's reason instead.
        EXPECT_TRUE(c.also.isEmpty() || errors[0].contains(fromTheTask)) << errors[0].toStdString();
        EXPECT_FALSE(errors[0].contains(QStringLiteral("kovo_database.ini"))) << errors[0].toStdString();
        EXPECT_EQ(local(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    }
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_database.ini")), databaseIni);
    EXPECT_EQ(install.readFile(QStringLiteral("etc/nca.ini")), ncaIni);
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_FALSE(NCA::isClusterSetup());
    // The correct password was part of one payload, and the settings were named in messages; it
    // must not have reached the log.
    EXPECT_FALSE(log().contains(maria->password()));
}

// Task 72 answers through a row in NCA_REPLIES instead of joining. Code -2 comes with an empty
// message and means the cluster can be joined, -1 means the payload is invalid and 1 that the
// database cannot be reached.
TEST_F(NCAClusterMembershipTest, ValidationAnswersWhetherTheClusterCanBeJoined)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int deadPort = closed.serverPort();
    closed.close();
    QByteArray noName = joinPayload();
    // The trailing comma is removed along with the member so that the text stays valid JSON; what
    // is tested is the missing name, not a parse error.
    noName.replace("\"node_name\":\"newcomer\",", "");
    QByteArray numericPort = joinPayload();
    // Removes the quotes around the port, turning "3306" into 3306 for example, which must be
    // refused although the number itself is right.
    numericPort.replace(QByteArray("\"database_port\":\"") + QByteArray::number(maria->port()) + "\"",
                        QByteArray("\"database_port\":") + QByteArray::number(maria->port()));
    const struct
    {
        QByteArray payload;
        int success;
        const char* messageStart;
    } cases[] = {
        {joinPayload(), -2, ""},
        {noName, -1, "Invalid join cluster info provided. "},
        {numericPort, -1, "Invalid join cluster info provided. "},
        {joinPayload(deadPort), 1, "Unable to connect to the database. "},
    };
    KDbConnectionPtr conn = nca->createTempConnection();
    for (const auto& c : cases) {
        // Replies of the previous case are removed, so that the one row expected below belongs to
        // this payload.
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                    QStringLiteral("delete from NCA_REPLIES")));
        run(conn, 72, 0, c.payload);
        const QList<QStringList> replies = local(QStringLiteral("select TASK_ID, REPLY_BODY from NCA_REPLIES"));
        ASSERT_EQ(replies.size(), 1) << c.payload.constData();
        EXPECT_EQ(replies[0][0], QStringLiteral("72"));
        const QJsonObject body = QJsonDocument::fromJson(replies[0][1].toUtf8()).object();
        // toInt gives 0 for an absent or non-numeric member. No case expects 0, so a reply without
        // the code fails here.
        EXPECT_EQ(body.value(QStringLiteral("success")).toInt(), c.success) << c.payload.constData();
        const QString message = body.value(QStringLiteral("message")).toString();
        EXPECT_TRUE(message.startsWith(QString::fromLatin1(c.messageStart))) << message.toStdString();
        // A failure must say more than its fixed opening, which is why the message has to be
        // longer than the expected start.
        if (c.success == -2)
            EXPECT_TRUE(message.isEmpty());
        else
            EXPECT_GT(message.size(), int(qstrlen(c.messageStart)));
    }
    // Nothing but the replies was written.
    EXPECT_FALSE(NCA::isClusterSetup());
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
}

TEST_F(NCAClusterMembershipTest, LeavingIsRefusedWhileTheShutdownSlotIsTakenAndIgnoredOnASingleServer)
{
    // A single server has no cluster to leave.
    run(nca->createTempConnection(), 1, 0, QByteArray());
    // Not even event 8 is raised: the request is dropped before the slot is asked for, and its row
    // is removed all the same.
    EXPECT_EQ(recorder->seen, QStringList());
    EXPECT_EQ(local(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Disconnect from cluster is ignored while in single server mode")));

    join();
    ASSERT_TRUE(NCA::isClusterSetup());
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    recorder->seen.clear();
    // From here the recorder refuses the shutdown slot on behalf of another node.
    recorder->veto = true;
    const QByteArray databaseIni = install.readFile(QStringLiteral("etc/kovo_database.ini"));
    run(nca->createTempConnection(), 1, 3, QByteArray());
    // The sequence ends at the refusal; event 0 would mean that the leave had begun.
    EXPECT_EQ(recorder->seen, QStringList({"8"}));
    // The waiting status 19 has to be set in memory and, as checked next, in the node's row.
    EXPECT_EQ(nca->_nodeStatusCode, 19);
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"19"}}));
    // Queued again, ready; nothing else changed.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID, IN_PROGRESS from NCA_TASKS")),
              (QList<QStringList>{{"3", "1", "0"}}));
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_database.ini")), databaseIni);
    EXPECT_TRUE(NCA::isClusterSetup());
}

// Task 13 is run for a member that exists, for an id without a row and for payloads that cannot be
// used, and task 8 then as the copy a member receives. Rows of node 1 are planted beside those of
// node 2 to show that only the removed node's go.
TEST_F(NCAClusterMembershipTest, AMemberRemovesAnotherAndOnlyRowsThatExistAreMarked)
{
    join();
    ASSERT_TRUE(NCA::isClusterSetup());
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    clusterSql(QStringLiteral("insert into NCA_NODES_PROFILE (NODE_ID, OS) values (2, 'Linux')"));
    clusterSql(QStringLiteral("insert into NCA_VHOSTS_NODES (VHOST_ID, NODE_ID) values (1, 2), (1, 1)"));
    // Two waiting tasks for node 2: 61 is expected to disappear with the node, 42 to stay.
    clusterSql(QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, "
                              "OWNER_NODE_ID) values (2, 61, '', 0, 0, -1), (2, 42, '', 0, 0, -1)"));
    recorder->seen.clear();
    KDbConnectionPtr conn = nca->createTempConnection();

    // The id is passed as a JSON string; the number form is among the refused payloads below.
    run(conn, 13, -1, R"({"node_id":"2"})");
    // The address comes from node 2's row, so it must have been read before the row was deleted.
    EXPECT_EQ(recorder->seen, QStringList({"57 mysql 1 10.0.0.2", "58 mysql 1 10.0.0.2"}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"3"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_TIMESTAMP where NODE_ID = 2")), QList<QStringList>());
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_NODES_PROFILE where NODE_ID = 2")),
              (QList<QStringList>{{"0"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_VHOSTS_NODES")), (QList<QStringList>{{"1"}}));
    // Its other tasks stay; every remaining member, this one too, is told.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID from NCA_TASKS order by NCA_TASKS_SEQUENCE")),
              (QList<QStringList>{{"2", "42"}, {"1", "8"}, {"3", "8"}}));

    // An id without a row: nothing is created, the events and the broadcast still follow.
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    recorder->seen.clear();
    run(conn, 13, -1, R"({"node_id":"99"})");
    // With no row for 99 there is no address either, hence the blank at the end of both lines.
    EXPECT_EQ(recorder->seen, QStringList({"57 mysql 1 ", "58 mysql 1 "}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"3"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID from NCA_TASKS order by NCA_TASKS_SEQUENCE")),
              (QList<QStringList>{{"1", "8"}, {"3", "8"}}));

    // Refused payloads: the row is gone, event 51, nothing removed.
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    // In turn: a number instead of a string, the wrong member name, and a string that is not a
    // number.
    for (const char* payload : {R"({"node_id":1})", R"({"id":"1"})", R"({"node_id":"one"})"}) {
        recorder->seen.clear();
        run(conn, 13, -1, payload);
        EXPECT_EQ(recorder->seen, QStringList({"51"})) << payload;
    }
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"3"}}));

    // The copy on this node tells its session handler.
    recorder->seen.clear();
    run(conn, 8, 3, QByteArray());
    EXPECT_EQ(recorder->seen, QStringList({"45"}));
}

// Runs on the single server without a join, since tasks 25 and 9 act on a file and on the
// scheduler only. Each 25 schedules one re-enabling of the checks and each 9 takes one back; the
// checks return when none is left.
TEST_F(NCAClusterMembershipTest, MembersAddTheNewcomerToSessionClusteringAndPauseTheirChecksUntilItArrives)
{
    NCASchdulerThreadEnabler& enabler = NCASchdulerThreadEnabler::get();
    // The enabler is shared by the whole process, so entries left by other tests are removed
    // before counting.
    while (!enabler.times().empty())
        enabler.removeOneTask();
    KDbConnectionPtr conn = nca->createTempConnection();
    NCASchedulerThread* thread = NCASchedulerThread::instance();
    ASSERT_NE(thread, nullptr);
    // Taken before the task runs, so now + 60 is a true lower bound; the upper bound of 62 allows
    // two seconds for the run itself.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    run(conn, 25, 0, "10.9.9.9");
    EXPECT_EQ(directive("etc/sessd.ini", "kovo_sc.allowed_hosts"), QStringLiteral("10.0.0.1,10.0.0.2,10.9.9.9"));
    EXPECT_FALSE(thread->checksEnabled);
    ASSERT_EQ(enabler.times().size(), 1u);
    EXPECT_GE(enabler.times()[0], now + 60);
    EXPECT_LE(enabler.times()[0], now + 62);
    // An address already in the list (also inside a longer one) changes nothing.
    const QByteArray sessd = install.readFile(QStringLiteral("etc/sessd.ini"));
    run(conn, 25, 0, "10.0.0.1");
    run(conn, 25, 0, "10.0.0");
    EXPECT_EQ(install.readFile(QStringLiteral("etc/sessd.ini")), sessd);
    // The reload is logged for all three runs, even for the two that did not alter the file.
    EXPECT_EQ(log().count(QStringLiteral("Reloading SESSD with new allowed hosts -")), 3);

    // One arrival takes one scheduled re-enabling; the checks wait for the others.
    run(conn, 9, 0, QByteArray());
    EXPECT_EQ(recorder->seen, QStringList({"46"}));
    // Three newcomers were announced, so one arrival leaves two entries and the checks remain off.
    EXPECT_EQ(enabler.times().size(), 2u);
    EXPECT_FALSE(thread->checksEnabled);
    run(conn, 9, 0, QByteArray());
    run(conn, 9, 0, QByteArray());
    // The third arrival removes the last entry, and only that turns the checks on again.
    EXPECT_TRUE(enabler.times().empty());
    EXPECT_TRUE(thread->checksEnabled);

    // Without the directive the file stays as it is.
    install.writeFile(QStringLiteral("etc/sessd.ini"), "; nothing here\n");
    run(conn, 25, 0, "10.9.9.9");
    EXPECT_EQ(install.readFile(QStringLiteral("etc/sessd.ini")), QByteArray("; nothing here\n"));
    // The announcement just made scheduled one more entry, which must not reach the next test.
    while (!enabler.times().empty())
        enabler.removeOneTask();
}

TEST_F(NCAClusterMembershipTest, ANodeTheClusterRemovedCleansUpWithoutRowOrBroadcast)
{
    join();
    ASSERT_TRUE(NCA::isClusterSetup());
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    recorder->seen.clear();
    // Built in memory at start-up, never stored.
    NCATask task(*NCA::_config, nca->_context);
    // Marks a task without a row in the queue, so that there is nothing to delete when it ends.
    task._sequence = -1;
    task._taskId = 14;
    task._nodeId = 3;
    KDbConnectionPtr conn = nca->createTempConnection();
    // Counted after the join, which had rows of its own to delete; the comparison at the end must
    // find no more.
    const int erased = log().count(QStringLiteral("Deleted task"));
    // Called directly, with no insert or load, because this task does not come from the queue.
    task.process(*nca, *conn.Get());

    EXPECT_FALSE(NCA::isClusterSetup());
    EXPECT_TRUE(nca->createTempConnection()->isSQlite());
    EXPECT_EQ(recorder->seen, QStringList({"8", "0 mysql 1 10.9.9.9", "1 sqlite 1 10.9.9.9"}));
    // No task 8 for the members, unlike an ordinary leave.
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    EXPECT_EQ(log().count(QStringLiteral("Deleted task")), erased);
}

// Drives the same clean-up through idle passes of the main loop: nothing while the node is in good
// standing, a refusal while the slot is held, the clean-up once it is free, and silence
// afterwards. The count of the notice tells how many passes tried.
TEST_F(NCAClusterMembershipTest, ANodeMarkedDeletedLeavesFromTheMainLoopUntilItIsOut)
{
    join();
    ASSERT_TRUE(NCA::isClusterSetup());
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    // "replace" because node 3 may already have a profile row; node 1's row is the control that
    // must survive.
    clusterSql(QStringLiteral("replace into NCA_NODES_PROFILE (NODE_ID, OS) values (3, 'linux'), (1, 'linux')"));
    // From here the real scheduler thread and restart: the daemons' control
    // scripts are stand-ins that record their calls.
    for (const char* name : {"eventd.sh", "taskd.sh", "apd.sh", "sessd.sh", "statsd.sh", "java_bridge.sh",
                             "nginx_restarter", "php-fpm.sh"}) {
        const QString path = install.path(QStringLiteral("bin/") + QLatin1String(name));
        // A link cannot be made over an existing file, so a script of that name has to go first.
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), path));
    }
    NCANeighbourServices::install(nullptr);
    const QString notice = QStringLiteral("Started up and found out that I was deleted. Will cleanup...");

    // A member in good standing stays.
    nca->mainLoopPass(0);
    EXPECT_TRUE(NCA::isClusterSetup());
    EXPECT_EQ(log().count(notice), 0);

    // Marked deleted while member 1, its heartbeat fresh, holds the shutdown
    // slot: the clean-up is refused and the node still a member.
    clusterSql(QStringLiteral("update NCA_NODES set IS_DELETED = 1 where NODE_ID = 3"));
    clusterSql(QStringLiteral("update NCA_TIMESTAMP set LAST_UPDATED = UNIX_TIMESTAMP() where NODE_ID = 1"));
    // The slot is taken through the table this time, not by the recorder's veto, so the real check
    // is exercised.
    clusterSql(QStringLiteral("insert into NCA_SHUTDOWN (NODE_ID) values (1)"));
    recorder->seen.clear();
    nca->mainLoopPass(0);
    EXPECT_EQ(log().count(notice), 1);
    EXPECT_TRUE(NCA::isClusterSetup());
    EXPECT_EQ(nca->_nodeStatusCode, 19);
    EXPECT_EQ(cluster(QStringLiteral("select STATUS_CODE, IS_DELETED from NCA_NODES where NODE_ID = 3")),
              (QList<QStringList>{{"19", "1"}}));
    // The held slot is found before any event is raised; even 8 is missing here, unlike in a
    // refusal by veto.
    EXPECT_TRUE(recorder->seen.isEmpty()) << recorder->seen.join(QLatin1Char(',')).toStdString();

    // The slot free, the next pass runs the clean-up to its end.
    clusterSql(QStringLiteral("delete from NCA_SHUTDOWN"));
    // The flag in the node's row stayed set, so this pass tries again without a new request.
    nca->mainLoopPass(0);
    EXPECT_EQ(log().count(notice), 2);
    EXPECT_TRUE(log().contains(QStringLiteral("NCATask::doCleanupForceDisconnectFromCluster")));
    ASSERT_FALSE(NCA::isClusterSetup());
    EXPECT_EQ(NCA::_config->_nodeId, 0);
    EXPECT_TRUE(nca->createTempConnection()->isSQlite());
    EXPECT_EQ(directive("etc/kovo_database.ini", "kovo.database.type"), QStringLiteral("SQLITE"));
    EXPECT_EQ(recorder->seen, QStringList({"8", "0 mysql 1 10.9.9.9", "1 sqlite 1 10.9.9.9"}));
    // Its rows went; the members were not told, they removed it.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_TIMESTAMP order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID from NCA_NODES_PROFILE")), (QList<QStringList>{{"1"}}));
    EXPECT_EQ(cluster(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    // The new node id restarted the node for the disconnect, and the
    // scheduler runs again on the local database.
    const QString scripts = QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")));
    EXPECT_TRUE(scripts.contains(QStringLiteral("taskd.sh stop"))) << scripts.toStdString();
    EXPECT_TRUE(scripts.contains(QStringLiteral("taskd.sh start"))) << scripts.toStdString();
    EXPECT_FALSE(NCASchedulerThread::instance()->isPaused());

    // Out of the cluster, the lines stop.
    nca->mainLoopPass(0);
    // Two further passes on the local database must leave the notice count at 2.
    nca->mainLoopPass(0);
    EXPECT_EQ(log().count(notice), 2);
}

// Breaks the copy of the hosts halfway. The node must still get out of the cluster and tell the
// members, and the error must reach the caller.
TEST_F(NCAClusterMembershipTest, ALeaveWhoseCopyFailsStillEndsOnTheLocalDatabaseAndKeepsTheOldRows)
{
    // One attempt makes the copy fail at once instead of repeating it; the value is a static and
    // is set back to 5 below.
    NCAClusterMembershipTaskHandler::s_copyAttempts = 1;
    join();
    ASSERT_TRUE(NCA::isClusterSetup());
    clusterSql(QStringLiteral("delete from NCA_TASKS"));
    clusterSql(QStringLiteral("insert into NCA_VHOSTS (ID, NAME, UNIQUE_NAME) values (1, 'shop', 'shop_80')"));
    // The hosts table can still be read but the bindings table cannot, so the first copy succeeds
    // and the second fails.
    clusterSql(QStringLiteral("drop table NCA_VHOSTS_BINDINGS"));
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                QStringLiteral("insert into NCA_VHOSTS_BINDINGS (VHOST_ID, HOSTNAME) "
                                                               "values (7, 'kept.test')")));
    recorder->seen.clear();

    // Spelled out instead of calling `run`, because only the processing step may be wrapped in the
    // check for the exception.
    NCATask task(*NCA::_config, nca->_context);
    task._taskId = 1;
    task._nodeId = 3;
    task._auditId = 0;
    KDbConnectionPtr conn = nca->createTempConnection();
    task.insert(conn);
    NCATask claimed(*NCA::_config, nca->_context);
    claimed.load(conn, true);
    EXPECT_THROW(claimed.process(*nca, *conn.Get()), KException);
    NCAClusterMembershipTaskHandler::s_copyAttempts = 5;

    // The failure is passed on only after the daemon came up on the local file.
    EXPECT_FALSE(NCA::isClusterSetup());
    EXPECT_TRUE(nca->createTempConnection()->isSQlite());
    EXPECT_EQ(recorder->seen, QStringList({"8", "0 mysql 1 10.9.9.9", "1 sqlite 1 10.9.9.9"}));
    // The tables are copied one by one: the host arrived from the cluster, while the local
    // bindings kept their old row because their replacement could not be read.
    EXPECT_EQ(local(QStringLiteral("select NAME from NCA_VHOSTS")), (QList<QStringList>{{"shop"}}));
    EXPECT_EQ(local(QStringLiteral("select HOSTNAME from NCA_VHOSTS_BINDINGS")), (QList<QStringList>{{"kept.test"}}));
    // The failed copy does not keep the members from being told that the node has gone.
    EXPECT_EQ(cluster(QStringLiteral("select NODE_ID, TASK_ID from NCA_TASKS order by NCA_TASKS_SEQUENCE")),
              (QList<QStringList>{{"1", "8"}, {"2", "8"}}));
}
