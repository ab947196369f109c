// The node agent's rows on the node database: node status, node messages,
// replies, system information, the heartbeat and the transaction guards.
// Built twice: on SQLite (a single server) and, with KOVO_TEST_MARIADB, on
// the cluster's MySQL schema.
#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KovoServerInfo.h"
#include "NCADatabaseConfig.h"
#include "NCADbInitData.h"
#include "NCAIBMiCommitHelper.h"
#include "NCAIsAliveThread.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADisableServerEvent.h"
#include "NCAFiles.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAMySQLCommitHelper.h"
#include "NCANodeRestartEvent.h"
#include "NCAStatusHandler.h"
#include "NCANodeStatus.h"
#include "NCANotificationsManager.h"
#include "NCAReply.h"
#include "NCASchedulerThread.h"
#include "NCASystemInfoEntry.h"
#include "NCATask.h"
#include "NCATestDaemon.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <algorithm>
#include <functional>
#include <thread>

#ifdef KOVO_TEST_MARIADB
#define NCANodeRowsTest NCANodeRowsMariaDbTest
#endif

namespace
{
class NCANodeRowsTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QUuid::createUuid().toString());
        admin.setHostName(maria->host());
        admin.setPort(maria->port());
        admin.setUserName(maria->user());
        admin.setPassword(maria->password());
        admin.setDatabaseName(maria->database());
        ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
        ASSERT_TRUE(TestSqlScript::run(admin, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\nkovo.database.port=%2\n"
                                         "kovo.database.name=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
                              .arg(maria->host())
                              .arg(maria->port())
                              .arg(maria->database(), maria->user(), maria->password())
                              .toUtf8());
#else
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
#endif
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")),
                                    {{"kovo_server_daemon.keep_alive_interval", "1"}});
        loadConfig();
        NCADbInitData settings(*NCA::_config);
        db.reset(new KDb(&settings));
        conn = db->getConnection();
        ASSERT_TRUE(conn);
    }
    void TearDown() override
    {
        conn = KDbConnectionPtr();
        db.reset();
        NCADaemonFixture::TearDown();
    }

    bool isSqlite() const { return conn->isSQlite(); }

    /// Runs a statement on a connection of its own (visible only when committed).
    void sql(const QString& statement)
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    /// Rows as text, read on a connection of its own; NULL reads "<null>".
    QList<QStringList> rows(const QString& select)
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
        QList<QStringList> result;
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            result << row;
        }
        return result;
    }
    qint64 dbNow()
    {
        const auto r = rows(isSqlite() ? QStringLiteral("select strftime('%s','now')")
                                       : QStringLiteral("select UNIX_TIMESTAMP()"));
        return r.isEmpty() ? -1 : r[0][0].toLongLong();
    }

    std::unique_ptr<TestMariaDb> maria;
    QSqlDatabase admin;
    std::unique_ptr<KDb> db;
    KDbConnectionPtr conn;
};

NCANodeInfo identity(int nodeId, const QString& ip, const QString& joinTime, const QString& host)
{
    NCANodeInfo node;
    node.nodeId = nodeId;
    node.nodeIp = ip;
    node.joinTime = joinTime;
    node.hostName = host;
    return node;
}

// ---------------------------------------------------------------- node rows

TEST_F(NCANodeRowsTest, ANewRecordGetsAnIdAJoinTimeAndTheDatabaseClock)
{
    NCANodeStatus record;
    record.setNodeId(-1);
    record.setNodeName(QStringLiteral("web1"));
    record.setNodeIp("10.0.0.5");
    record.update(conn);
    const int id = record.nodeId();
    EXPECT_GT(id, 0);
    // Seconds, a point and unpadded milliseconds: ".7", never ".007".
    static const QRegularExpression joinTime(QStringLiteral("^[0-9]{9,}\\.(0|[1-9][0-9]{0,2})$"));
    EXPECT_TRUE(joinTime.match(record.joinTime()).hasMatch()) << record.joinTime().toStdString();

    auto stored = rows(QStringLiteral("select NODE_ID, NODE_NAME, JTIME, NODE_IP, STATUS_CODE, IS_DELETED, LAST_UPDATED, "
                                      "SERVER_FLAGS from NCA_NODES"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].mid(0, 6), (QStringList{QString::number(id), "web1", record.joinTime(), "10.0.0.5", "0", "0"}));
    EXPECT_LE(qAbs(stored[0][6].toLongLong() - dbNow()), 2);

    // A second write of the same record replaces its row, keeps the join
    // time and takes LAST_UPDATED from the clock whatever the record holds.
    sql(QStringLiteral("update NCA_NODES set LAST_UPDATED = 5"));
    record.setStatusCode(3);
    record.setServerFlags(1);
    record.update(conn);
    stored = rows(QStringLiteral("select NODE_ID, JTIME, STATUS_CODE, LAST_UPDATED, SERVER_FLAGS from NCA_NODES"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0][0], QString::number(id));
    EXPECT_EQ(stored[0][1], record.joinTime());
    EXPECT_EQ(stored[0][2], QStringLiteral("3"));
    EXPECT_GT(stored[0][3].toLongLong(), 5);
    EXPECT_EQ(stored[0][4], QStringLiteral("1"));

    NCANodeStatus loaded;
    ASSERT_TRUE(loaded.loadByNodeId(conn, id));
    EXPECT_EQ(loaded.nodeName(), QStringLiteral("web1"));
    EXPECT_EQ(loaded.serverFlags(), 1);
    loaded.remove(conn);
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_NODES")).isEmpty());
    EXPECT_FALSE(loaded.loadByNodeId(conn, id));
}

TEST_F(NCANodeRowsTest, EachSetterWritesItsStatusAndKeepsWhatTheRowOwns)
{
    const struct
    {
        void (*set)(KDbConnectionPtr, const NCANodeInfo&);
        int code;
    } setters[] = {
        {&NCANodeStatus::updateStatusOK, 0},          {&NCANodeStatus::updateStatusDisconnecting, 12},
        {&NCANodeStatus::updateStatusDisabling, 14},  {&NCANodeStatus::updateStatusDisabled, 15},
        {&NCANodeStatus::updateStatusRestarting, 16}, {&NCANodeStatus::updateStatusPendingShutdown, 19},
        {&NCANodeStatus::updateStatusPendingDisabled, 20},
    };
    int nodeId = 10;
    for (const auto& setter : setters) {
        SCOPED_TRACE(setter.code);
        // No row yet: created under the identity's host name, not deleted, no flags.
        setter.set(conn, identity(nodeId, QStringLiteral("10.1.1.1"), QStringLiteral("1700000000.7"), "fresh"));
        auto row = rows(QStringLiteral("select NODE_NAME, JTIME, NODE_IP, STATUS_CODE, REASON_STRING, IS_DELETED, "
                                       "SERVER_FLAGS from NCA_NODES where NODE_ID=%1")
                            .arg(nodeId));
        ASSERT_EQ(row.size(), 1);
        EXPECT_EQ(row[0], (QStringList{"fresh", "1700000000.7", "10.1.1.1", QString::number(setter.code), "", "0", "0"}));

        // An existing row keeps its name, deleted mark and flags; address and
        // join time come from the identity.
        sql(QStringLiteral("update NCA_NODES set NODE_NAME='kept', IS_DELETED=1, SERVER_FLAGS=1, STATUS_CODE=99 "
                           "where NODE_ID=%1")
                .arg(nodeId));
        setter.set(conn, identity(nodeId, QStringLiteral("10.2.2.2"), QStringLiteral("1700000001.12"), "other"));
        row = rows(QStringLiteral("select NODE_NAME, JTIME, NODE_IP, STATUS_CODE, IS_DELETED, SERVER_FLAGS from NCA_NODES "
                                  "where NODE_ID=%1")
                       .arg(nodeId));
        ASSERT_EQ(row.size(), 1);
        EXPECT_EQ(row[0], (QStringList{"kept", "1700000001.12", "10.2.2.2", QString::number(setter.code), "1", "1"}));
        ++nodeId;
    }

    // The restart-required setter stores its reason as given, NULL for a null text.
    NCANodeStatus::updateRestartRequired(conn, identity(30, "10.3.3.3", "1.1", "r"), QString());
    EXPECT_EQ(rows(QStringLiteral("select STATUS_CODE, REASON_STRING from NCA_NODES where NODE_ID=30")),
              (QList<QStringList>{{"3", "<null>"}}));
    NCANodeStatus loaded;
    ASSERT_TRUE(loaded.loadByNodeId(conn, 30));
    EXPECT_TRUE(loaded.reason().isEmpty());
    NCANodeStatus::updateRestartRequired(conn, identity(30, "10.3.3.3", "1.1", "r"), QStringLiteral("directive änderung"));
    ASSERT_TRUE(loaded.loadByNodeId(conn, 30));
    EXPECT_EQ(loaded.reason(), QStringLiteral("directive änderung"));

    // An empty join time in the identity makes the write stamp a new one.
    NCANodeStatus::updateStatusOK(conn, identity(31, "10.3.3.4", QString(), "s"));
    ASSERT_TRUE(loaded.loadByNodeId(conn, 31));
    EXPECT_FALSE(loaded.joinTime().isEmpty());
}

TEST_F(NCANodeRowsTest, NodeListsAndCount)
{
    sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, STATUS_CODE, IS_DELETED) values "
                       "(1, 'a', 0, 0), (2, 'b', 14, 0), (3, 'c', 15, 0), (4, 'd', 0, 1), (5, 'e', 20, 0)"));
    const auto ids = [](const std::list<NCANodeStatus>& nodes) {
        QList<int> result;
        for (const NCANodeStatus& node : nodes)
            result << node.nodeId();
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(ids(NCANodeStatus::getAllNodes(conn)), (QList<int>{1, 2, 3, 5}));
    EXPECT_EQ(ids(NCANodeStatus::getAllActiveNodes(conn)), (QList<int>{1, 2, 5}));
    // A single server is one node, whatever its table holds.
    EXPECT_EQ(NCANodeStatus::getNodesCount(conn), isSqlite() ? 1 : 4);

    for (const auto& item : {std::make_pair(14, true), std::make_pair(15, true), std::make_pair(20, false),
                             std::make_pair(0, false)}) {
        NCANodeStatus record;
        record.setStatusCode(item.first);
        EXPECT_EQ(record.isDisabled(), item.second) << item.first;
    }
}

TEST_F(NCANodeRowsTest, TheDebugModeMarkerIsAFileInTheTemporaryDirectory)
{
    const KovoServerInfo info(install.path(QString()), QStringLiteral("nginx"));
    EXPECT_FALSE(NCANodeStatus::checkForDebuggerMarker(info));
    install.writeFile(QStringLiteral("tmp/kovo_debug_mode"), "");
    EXPECT_TRUE(NCANodeStatus::checkForDebuggerMarker(info));
}

// ------------------------------------------------------------ node messages

TEST_F(NCANodeRowsTest, MessagesAreSavedWithTheirIdAndNeverANullDetailsText)
{
    NCAMessage message;
    message._nodeId = 4;
    message._context = 2;
    message._key = QStringLiteral("eventd");
    message._severity = 0;
    message._type = NCAMessage::DirectiveChanged;
    message.save(conn);
    const int first = message._msgId;
    EXPECT_GT(first, 0);
    message._details = QStringLiteral("[\"a\", \"b\"]");
    message._key = QStringLiteral("taskd");
    message._type = NCAMessage::ReloadableDirectiveChanged;
    message.save(conn);
    EXPECT_GT(message._msgId, first);
    EXPECT_EQ(rows(QStringLiteral("select MSG_ID, NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE from NCA_MESSAGES "
                                  "order by MSG_ID")),
              (QList<QStringList>{{QString::number(first), "4", "2", "eventd", "0", "", "2"},
                                  {QString::number(message._msgId), "4", "2", "taskd", "0", "[\"a\", \"b\"]", "12"}}));

    // Only this node's component messages; a later key's row replaces an earlier one.
    sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE) values "
                       "(4, 1, 'kovo.x', 0, '', 2), (5, 2, 'sessd', 0, '', 7), (4, 2, 'eventd', 0, '', 7)"));
    const QHash<QString, NCAMessage::MessageType> daemons = NCAMessage::listDaemonMessagesByNode(conn, 4);
    EXPECT_EQ(daemons.size(), 2);
    EXPECT_EQ(daemons.value(QStringLiteral("taskd")), NCAMessage::ReloadableDirectiveChanged);
    EXPECT_TRUE(daemons.contains(QStringLiteral("eventd")));
    EXPECT_TRUE(NCAMessage::listDaemonMessagesByNode(conn, 77).isEmpty());
}

TEST_F(NCANodeRowsTest, TheThreeDeleteFormsRemoveExactlyTheirRows)
{
    const QString fill = QStringLiteral(
        "insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE) values "
        "(-1, 2, 'eventd', 0, '', 2), (1, 2, 'eventd', 0, '', 2), (1, 1, 'eventd', 0, '', 2), "
        "(1, 2, 'apd', 0, '', 2), (2, 2, 'eventd', 0, '', 2)");
    const auto left = [this] {
        QStringList result;
        for (const QStringList& row :
             rows(QStringLiteral("select NODE_ID, CONTEXT, MSG_KEY from NCA_MESSAGES order by NODE_ID, CONTEXT, MSG_KEY")))
            result << row.join(QLatin1Char('/'));
        return result;
    };
    const struct
    {
        std::function<void()> remove;
        QStringList remaining;
    } cases[] = {
        {[this] { NCAMessage::deleteByNode(conn, -1); },
         {"1/1/eventd", "1/2/apd", "1/2/eventd", "2/2/eventd"}},
        {[this] { NCAMessage::deleteByNode(conn, 1); }, {"-1/2/eventd", "2/2/eventd"}},
        {[this] { NCAMessage::deleteByNode(conn, 1, QStringLiteral("eventd")); },
         {"-1/2/eventd", "1/2/apd", "2/2/eventd"}},
        {[this] { NCAMessage::deleteByNode(conn, 1, QStringLiteral("eventd"), 2); },
         {"-1/2/eventd", "1/1/eventd", "1/2/apd", "2/2/eventd"}},
    };
    for (const auto& item : cases) {
        sql(QStringLiteral("delete from NCA_MESSAGES"));
        sql(fill);
        // Without a transaction of the caller's the delete commits its own:
        // another connection sees it at once.
        item.remove();
        EXPECT_FALSE(conn->isInTransaction());
        EXPECT_EQ(left(), item.remaining);
    }

    // Inside the caller's transaction it neither begins nor commits.
    sql(QStringLiteral("delete from NCA_MESSAGES"));
    sql(fill);
    conn->beginTransaction();
    NCAMessage::deleteByNode(conn, 2);
    EXPECT_TRUE(conn->isInTransaction());
    conn->rollback();
    EXPECT_EQ(left().size(), 5);
}

// A statement that cannot be prepared (no table) says so as the query layer
// does; one that fails to run (a key the table refuses) is the messages' own
// text with the statement. The message keeps its id either way.
TEST_F(NCANodeRowsTest, AFailingStatementBecomesTheMessagesException)
{
    const QString insert = isSqlite() ? QStringLiteral("INSERT OR REPLACE INTO NCA_MESSAGES (MSG_ID,")
                                      : QStringLiteral("REPLACE INTO NCA_MESSAGES (MSG_ID,");
    const auto saveFails = [this](const QString& key, const QString& start, const QString& holds) {
        NCAMessage message;
        message._msgId = 42;
        message._key = key;
        try {
            message.save(conn);
            ADD_FAILURE() << "no exception";
        } catch (const KException& e) {
            const QString text = QString::fromUtf8(e.what());
            EXPECT_TRUE(text.startsWith(start)) << e.what();
            EXPECT_TRUE(text.contains(holds)) << e.what();
        }
        EXPECT_EQ(message._msgId, 42);
    };
    saveFails(QString(), QStringLiteral("Unable to execute query: ") + insert, QStringLiteral("MSG_KEY"));
    EXPECT_TRUE(rows(QStringLiteral("select MSG_ID from NCA_MESSAGES")).isEmpty());

    // Dropped on the message's own connection, whose SQLite schema then knows
    // at once that the table is gone.
    QSqlQuery drop(conn->getDatabase());
    ASSERT_TRUE(drop.exec(QStringLiteral("drop table NCA_MESSAGES"))) << drop.lastError().text().toStdString();
    saveFails(QStringLiteral("eventd"), QStringLiteral("QSafeSqlQuery::prepare -> error in query: ") + insert,
              QStringLiteral("NCA_MESSAGES"));
    EXPECT_THROW(NCAMessage::listDaemonMessagesByNode(conn, 1), KException);
    // Inside a transaction the first failure goes to the caller, unretried.
    conn->beginTransaction();
    EXPECT_THROW(NCAMessage::deleteByNode(conn, 1), KException);
    conn->rollback();
}

// ------------------------------------------------------ replies and sysinfo

TEST_F(NCANodeRowsTest, RepliesAndSystemInformationAreNewRowsWithTheirBytes)
{
    const QByteArray body("zip\0bytes\xff", 11);
    NCAReply first;
    first._taskSequence = 71;
    first._taskId = 35;
    first._nodeId = -1; // an export queued for any node answers as -1
    first._body = body;
    first.update(conn);
    NCAReply second;
    second._taskSequence = 72;
    second._taskId = 12;
    second._nodeId = 3;
    second._body = "{\n    \"ok\": true\n}";
    second.update(conn);
    EXPECT_GT(first._id, 0);
    EXPECT_GT(second._id, first._id);

    KDbConnectionPtr other = db->getTemporaryConnection();
    QSqlQuery q(other->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("select ID, NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID, REPLY_BODY from NCA_REPLIES order by ID")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), first._id);
    EXPECT_EQ(q.value(1).toInt(), 71);
    EXPECT_EQ(q.value(2).toInt(), 35);
    EXPECT_EQ(q.value(3).toInt(), -1);
    EXPECT_EQ(q.value(4).toByteArray(), body);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(3).toInt(), 3);
    q.finish(); // an open read would hold SQLite's lock against the writes below

    NCASystemInfoEntry entry;
    entry._id = 9;
    entry._nodeId = 2;
    entry._sysInfo = body;
    entry.update(conn);
    entry.update(conn);
    EXPECT_EQ(entry._id, 9);
    ASSERT_TRUE(q.exec(QStringLiteral("select NODE_ID, SYS_INFO from NCA_SYSINFO")));
    int count = 0;
    while (q.next()) {
        ++count;
        EXPECT_EQ(q.value(0).toInt(), 2);
        EXPECT_EQ(q.value(1).toByteArray(), body);
    }
    EXPECT_EQ(count, 2) << "every write is a new row";
}

// ------------------------------------------------------------- heartbeat

TEST_F(NCANodeRowsTest, TheHeartbeatStampsItsRowAboutOnceASecondAndRemovesItWhenStopped)
{
    TestLogCapture capture;
    const KDebug::StreamId daemonLog = NCA_LOG;
    NCA_LOG = capture.id();
    NCA::_config->_nodeId = 6;
    sql(QStringLiteral("insert into NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) values (5, 100)"));
    const auto stamp = [this](int node) {
        const auto r = rows(QStringLiteral("select LAST_UPDATED from NCA_TIMESTAMP where NODE_ID=%1").arg(node));
        return r.isEmpty() ? qint64(-1) : r[0][0].toLongLong();
    };
    NCAIsAliveThread heartbeat(*NCA::_config);
    heartbeat.start();
    qint64 firstStamp = -1;
    TestWait::waitUntil([&] { return (firstStamp = stamp(6)) >= 0; }, 2500, 50);
    ASSERT_GT(firstStamp, 0) << "the first stamp is written at once";
    EXPECT_LE(qAbs(firstStamp - dbNow()), 2);
    qint64 later = firstStamp;
    TestWait::waitUntil([&] { return (later = stamp(6)) >= firstStamp + 2; }, 4000, 50);
    EXPECT_GE(later, firstStamp + 2) << "the stamp advances with the database clock";
    heartbeat.stop();
    EXPECT_EQ(stamp(6), -1) << "stop() returns after the row is gone";
    EXPECT_EQ(stamp(5), 100) << "other nodes' rows are left alone";
    EXPECT_EQ(capture.linesWith(QStringLiteral("IsAlive thread is going down")).size(), 1);
    NCA_LOG = daemonLog;
}

TEST_F(NCANodeRowsTest, AHeartbeatStoppedBeforeItsFirstCycleStillDeletesAndAnAbandonedOneLeavesItsRow)
{
    NCA::_config->_nodeId = 7;
    sql(QStringLiteral("insert into NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) values (7, 100)"));
    NCAIsAliveThread stopped(*NCA::_config);
    // The flag set before run(): no stamp, but the final delete.
    stopped.stop(); // never started: the wait returns at once
    stopped.run();
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_TIMESTAMP where NODE_ID=7")).isEmpty());

    // A node id change ends the old heartbeat without its delete.
    NCA::_config->_nodeId = 8;
    NCAIsAliveThread replaced(*NCA::_config);
    replaced.start();
    TestWait::waitUntil([&] { return !rows(QStringLiteral("select * from NCA_TIMESTAMP where NODE_ID=8")).isEmpty(); },
                        2500, 50);
    replaced.abandon();
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TIMESTAMP where NODE_ID=8")), (QList<QStringList>{{"1"}}));
}

#ifndef KOVO_TEST_MARIADB
// A stamp every second: the journal file is not created and deleted each
// time but left zeroed, which no reader may take for a hot journal; a journal
// mode the installation chose (WAL lasts in the file) is left as it is.
TEST_F(NCANodeRowsTest, SqliteStampsKeepAZeroedJournalUnlessAJournalModeIsConfigured)
{
    const QString file = install.path(QStringLiteral("var/db/nca.db"));
    const QString journal = file + QStringLiteral("-journal");
    conn = KDbConnectionPtr();
    NCA::_config->_nodeId = 4;
    {
        NCAIsAliveThread heartbeat(*NCA::_config);
        heartbeat.stamp();
        heartbeat.stamp();
    }
    ASSERT_TRUE(QFileInfo::exists(journal)) << "the journal stays between stamps";
    QFile header(journal);
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    EXPECT_EQ(header.read(28), QByteArray(28, '\0')) << "its header is zeroed: not a hot journal";
    header.close();
    // A reader in the default mode sees the stamp (nothing rolled back), and
    // its own commit removes the file as usual.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TIMESTAMP where NODE_ID=4")), (QList<QStringList>{{"1"}}));
    sql(QStringLiteral("insert into NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) values (40, 1)"));
    EXPECT_FALSE(QFileInfo::exists(journal));

    // Bytes 18 and 19 of the file's header: 2 in WAL mode, 1 with a rollback journal.
    const auto walFormat = [&file] {
        QFile db(file);
        return db.open(QIODevice::ReadOnly) && db.read(20).mid(18) == QByteArray("\2\2");
    };
    NCA::_config->_dbConfig->journalMode = QStringLiteral("WAL");
    {
        NCADbInitData settings(*NCA::_config);
        KDb wal(&settings);
        wal.getTemporaryConnection();
    }
    ASSERT_TRUE(walFormat());
    {
        NCAIsAliveThread heartbeat(*NCA::_config);
        heartbeat.stamp();
    }
    NCA::_config->_dbConfig->journalMode.clear();
    EXPECT_TRUE(walFormat()) << "the configured mode is kept";
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TIMESTAMP where NODE_ID=4")), (QList<QStringList>{{"1"}}));
}

// Slow (about 35 s): the reporting of an outage changes after 30 seconds.
TEST_F(NCANodeRowsTest, AnOutageIsReportedQuietlyThenOnceAsAnErrorThenItsEnd)
{
    TestLogCapture capture;
    const KDebug::StreamId daemonLog = NCA_LOG;
    NCA_LOG = capture.id();
    const QString file = install.path(QStringLiteral("var/db/nca.db"));
    // A directory where the database file belongs: no cycle gets a connection.
    conn = KDbConnectionPtr();
    ASSERT_TRUE(QFile::rename(file, file + QStringLiteral(".saved")));
    ASSERT_TRUE(QDir().mkpath(file));
    NCA::_config->_nodeId = 9;
    // Seconds of 100 ms: the 30 s of quiet take 3.
    NCAIsAliveThread::setSecondMs(100);
    NCAIsAliveThread heartbeat(*NCA::_config);
    heartbeat.start();
    const auto waitFor = [&](const QString& text) {
        return TestWait::waitUntil([&] { return !capture.linesWith(text).isEmpty(); }, 60000, 50);
    };
    EXPECT_TRUE(waitFor(QStringLiteral("Error while updating NCA is alive timestamp:")));
    const int quiet = capture.linesWith(QStringLiteral("Temporary error updating NCA is alive timestamp:")).size();
    // One line a cycle, fewer when a loaded machine stretches the cycles.
    EXPECT_GE(quiet, 10);
    EXPECT_LE(quiet, 32);
    // A few more cycles for a repeated report to show.
    QThread::msleep(600);
    EXPECT_EQ(capture.linesWith(QStringLiteral("Error while updating NCA is alive timestamp:")).size(), 1)
        << "then silence while the outage lasts";
    EXPECT_EQ(capture.linesWith(QStringLiteral("Temporary error updating NCA is alive timestamp:")).size(), quiet);

    ASSERT_TRUE(QDir(file).removeRecursively());
    ASSERT_TRUE(QFile::rename(file + QStringLiteral(".saved"), file));
    const bool stamped = TestWait::waitUntil(
        [&] { return !rows(QStringLiteral("select * from NCA_TIMESTAMP where NODE_ID=9")).isEmpty(); }, 60000, 50);
    EXPECT_TRUE(waitFor(QStringLiteral("Restored connection to database")));
    heartbeat.stop();
    NCAIsAliveThread::setSecondMs(1000);
    NCA_LOG = daemonLog;
    EXPECT_TRUE(stamped);
    EXPECT_EQ(capture.linesWith(QStringLiteral("Restored connection to database")).size(), 1);
    EXPECT_EQ(capture.linesWith(QStringLiteral("Temporary error updating NCA is alive timestamp:")).size(), quiet);
}
#endif

// ------------------------------------------- failures inside a caller's work

namespace
{
/// One write that can run inside a caller's transaction: the table and the
/// statement a trigger refuses, what must be there first, the call, and
/// whether its write is stored.
struct CalleePlace
{
    const char* name;
    const char* table;
    const char* event;
    std::function<void()> prepare;
    std::function<void()> call;
    std::function<bool()> stored;
};
} // namespace

// The node row, the node's messages, the task claims, a synced file and a
// notification (the shared retry of a write in its own transaction): a
// refused write inside the caller's transaction is thrown to the caller, its
// transaction still open with its own rows, so the caller stores its work and
// the callee's together (it retries the call and commits) or neither (it
// rolls back). Before, the callee rolled the caller's transaction back and
// wrote on its own.
TEST_F(NCANodeRowsTest, ARefusedWriteInsideACallersTransactionIsTheCallersToRetryOrDrop)
{
    sql(QStringLiteral("create table REFUSALS (N integer)"));
    sql(QStringLiteral("create table CALLER_ROWS (N integer)"));
    const auto onConn = [this](const QString& statement) {
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
    };
    const auto count = [this](const QString& select) { return rows(select).value(0).value(0).toInt(); };

    NCANodeStatus node;
    node.setNodeId(5);
    node.setNodeName(QStringLiteral("web5"));
    NCAFiles file(QStringLiteral("kovo.ini"));
    file._lines = QStringList{QStringLiteral("a"), QStringLiteral("b")};
    const int thisNode = NCA::_config->_nodeId;
    const CalleePlace places[] = {
        {"node row", "NCA_NODES", "INSERT", [] {}, [&] { node.update(conn); },
         [&] { return count(QStringLiteral("select count(*) from NCA_NODES where NODE_ID=5")) == 1; }},
        {"node messages", "NCA_MESSAGES", "DELETE",
         [&] {
             NCAMessage message;
             message._nodeId = 1;
             message._key = QStringLiteral("apd");
             message.save(conn);
         },
         [&] { NCAMessage::deleteByNode(conn, 1); },
         [&] { return count(QStringLiteral("select count(*) from NCA_MESSAGES")) == 0; }},
        {"task claims", "NCA_TASKS", "DELETE",
         [&] {
             sql(QStringLiteral("insert into NCA_TASKS (NCA_TASKS_SEQUENCE, NODE_ID, TASK_ID, EXTRA_DATA, "
                                "IN_PROGRESS, OWNER_NODE_ID) values (NULL, %1, 0, '', 1, %1)")
                     .arg(thisNode));
         },
         [&] { NCATask::cleanup(conn, *NCA::_config); },
         [&] { return count(QStringLiteral("select count(*) from NCA_TASKS")) == 0; }},
        {"synced file", "NCA_FILES", "INSERT", [] {}, [&] { file.update(conn); },
         [&] { return count(QStringLiteral("select count(*) from NCA_FILES where NAME='kovo.ini'")) == 2; }},
        {"notification", "NCA_NOTIFICATIONS", "DELETE",
         [&] {
             sql(QStringLiteral("insert into NCA_NOTIFICATIONS (TYPE, SEVERITY, CREATION_TIME, SHOW_AT, NODE_ID) "
                                "values (5, 1, 0, 0, 1)"));
         },
         [&] { NCANotificationsManager::remove(conn, 5, 1); },
         [&] { return count(QStringLiteral("select count(*) from NCA_NOTIFICATIONS")) == 0; }},
    };
    for (const CalleePlace& place : places) {
        sql(TestSqlScript::refusingTrigger(
            isSqlite(), QStringLiteral("refuse_%1_%2").arg(QLatin1String(place.table), QLatin1String(place.event)),
            QLatin1String(place.event), QLatin1String(place.table)));
        for (const bool retried : {false, true}) {
            const std::string what = std::string(place.name) + (retried ? ", retried" : ", dropped");
            sql(QStringLiteral("delete from CALLER_ROWS"));
            sql(QStringLiteral("delete from REFUSALS"));
            place.prepare();
            sql(QStringLiteral("insert into REFUSALS values (1)"));

            conn->beginTransaction();
            onConn(QStringLiteral("insert into CALLER_ROWS values (1)"));
            EXPECT_THROW(place.call(), KException) << what;
            EXPECT_TRUE(conn->isInTransaction()) << what << ": the caller's transaction is still open";
            onConn(QStringLiteral("insert into CALLER_ROWS values (2)"));
            if (retried) {
                onConn(QStringLiteral("delete from REFUSALS"));
                EXPECT_NO_THROW(place.call()) << what;
                EXPECT_TRUE(conn->isInTransaction()) << what;
                EXPECT_NO_THROW(conn->commit()) << what;
            } else {
                conn->rollback();
            }
            EXPECT_EQ(rows(QStringLiteral("select N from CALLER_ROWS order by N")),
                      retried ? (QList<QStringList>{{"1"}, {"2"}}) : QList<QStringList>())
                << what;
            EXPECT_EQ(place.stored(), retried) << what;
            sql(QStringLiteral("delete from NCA_NODES"));
            sql(QStringLiteral("delete from NCA_FILES"));
        }
    }
}

// Outside a caller's transaction the node row's write keeps its own attempts:
// one refused write is followed by another a second later, committed.
TEST_F(NCANodeRowsTest, ANodeRowWriteOfItsOwnIsTriedAgainAfterARefusal)
{
    sql(QStringLiteral("create table REFUSALS (N integer)"));
    sql(TestSqlScript::refusingTrigger(isSqlite(), QStringLiteral("refuse_nodes"), QStringLiteral("INSERT"),
                                       QStringLiteral("NCA_NODES")));
    sql(QStringLiteral("insert into REFUSALS values (1)"));
    // Lifted while the write waits for its next attempt.
    std::thread lift([this] {
        QThread::msleep(300);
        const QString name = QStringLiteral("lift-refusal");
        {
            QSqlDatabase other =
                maria ? maria->addConnection(name) : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            if (!maria)
                other.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
            if (other.open())
                QSqlQuery(other).exec(QStringLiteral("delete from REFUSALS"));
            other.close();
        }
        QSqlDatabase::removeDatabase(name);
    });
    NCANodeStatus node;
    node.setNodeId(7);
    node.setNodeName(QStringLiteral("web7"));
    EXPECT_NO_THROW(node.update(conn));
    lift.join();
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(rows(QStringLiteral("select NODE_NAME from NCA_NODES where NODE_ID=7")), (QList<QStringList>{{"web7"}}));
}

// ------------------------------------------------------- transaction guards

TEST_F(NCANodeRowsTest, TheGuardsOpenAndCommitTheirTransaction)
{
    const auto visibleRows = [this] { return rows(QStringLiteral("select count(*) from NCA_SYSINFO"))[0][0].toInt(); };
    NCASystemInfoEntry entry;
    entry._nodeId = 1;
    {
        NCAMySQLCommitHelper guard(conn);
        // On SQLite the cluster guard stays out of the way entirely.
        EXPECT_EQ(conn->isInTransaction(), !isSqlite());
        entry.update(conn);
    }
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(visibleRows(), 1);
    {
        NCAIBMiCommitHelper guard(conn);
        EXPECT_TRUE(conn->isInTransaction()) << "on every driver";
        entry.update(conn);
        if (!isSqlite()) {
            EXPECT_EQ(visibleRows(), 1) << "not committed before the scope ends";
        }
    }
    EXPECT_FALSE(conn->isInTransaction());
    EXPECT_EQ(visibleRows(), 2);

    // A guard on a connection that already has a transaction opens none and
    // leaves that transaction to its caller, also when left by an exception.
    conn->beginTransaction();
    entry.update(conn);
    {
        NCAIBMiCommitHelper guard(conn);
        entry.update(conn);
    }
    EXPECT_TRUE(conn->isInTransaction());
    try {
        NCAMySQLCommitHelper guard(conn);
        entry.update(conn);
        throw KException(QStringLiteral("step failed"));
    } catch (const KException&) {
        EXPECT_TRUE(conn->isInTransaction());
    }
    conn->commit();
    EXPECT_EQ(visibleRows(), 5);

    // Left by an exception: what the guard began is rolled back, nothing thrown on top.
    try {
        NCAIBMiCommitHelper guard(conn);
        entry.update(conn);
        throw KException(QStringLiteral("step failed"));
    } catch (const KException&) {
        EXPECT_FALSE(conn->isInTransaction());
    }
    EXPECT_EQ(visibleRows(), 5);
}

// ---------------------------------------------------------- status handler

/// Notes the node's status in the row at the moment the scheduler is paused.
class PauseWitness : public RecordingServices
{
public:
    std::function<QString()> statusNow;
    void pauseScheduler() override { calls << QStringLiteral("pauseScheduler at status ") + statusNow(); }
    void enableSchedulerChecks() override { calls << QStringLiteral("enableSchedulerChecks"); }
};

TEST_F(NCANodeRowsTest, ServerOperationsMoveTheNodesStatus)
{
    PauseWitness witness;
    NCANeighbourServices::install(&witness);
    NCA::_config->_nodeId = 3;
    NCA::_config->_nodeIp = QStringLiteral("10.9.9.9");
    const auto status = [this]() {
        const auto r = rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=3"));
        return r.isEmpty() ? QStringLiteral("none") : r[0][0];
    };
    witness.statusNow = status;
    NCAEventDispatcher bus;
    NCAStatusHandler handler(&bus);
    sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, STATUS_CODE) values (3, 'n3', 20)"));

    KDbConnection* raw = conn.operator->();
    NCADisableServerEvent disableStart(10, NCA::_config, raw), disableEnd(11, NCA::_config, raw);
    NCAEnableServerEvent enableEnd(13, NCA::_config, raw);
    NCANodeRestartEvent restartStart(6, NCA::_config, raw), restartEnd(9, NCA::_config, raw);
    const struct
    {
        KEvent* event;
        QString expected;
    } steps[] = {{&disableStart, "14"}, {&disableEnd, "15"}, {&enableEnd, "0"}, {&restartStart, "16"}, {&restartEnd, "0"}};
    for (const auto& step : steps) {
        bus.processEvent(*step.event);
        EXPECT_EQ(status(), step.expected) << step.event->_eventId;
    }
    // Paused before the row said "disabling".
    EXPECT_EQ(witness.calls, QStringList{"pauseScheduler at status 20"});
    EXPECT_EQ(rows(QStringLiteral("select NODE_IP from NCA_NODES where NODE_ID=3")), (QList<QStringList>{{"10.9.9.9"}}));

    // During a redeploy of all applications restarts leave the row alone.
    sql(QStringLiteral("update NCA_NODES set STATUS_CODE=18 where NODE_ID=3"));
    for (NCANodeRestartEvent* event : {&restartStart, &restartEnd}) {
        event->_appsRedeployInProgress = true;
        bus.processEvent(*event);
    }
    EXPECT_EQ(status(), QStringLiteral("18"));

    NCAEvent enable(67, NCA::_config, raw);
    bus.processEvent(enable);
    EXPECT_EQ(witness.calls.last(), QStringLiteral("enableSchedulerChecks"));

    // The same handler on the real scheduler thread (its cycles without checks).
    NCANeighbourServices::install(nullptr);
    struct SchedulerScope
    {
        SchedulerScope()
        {
            NCASchedulerThread::_startupParts = NCASchedulerThread::NoParts;
            NCASchedulerThread::startup(*NCA::_config);
        }
        ~SchedulerScope()
        {
            NCASchedulerThread::shutdown(true);
            NCASchedulerThread::_startupParts = NCASchedulerThread::AllParts;
        }
    } running;
    NCASchedulerThread* scheduler = NCASchedulerThread::instance();
    bus.processEvent(disableStart);
    EXPECT_TRUE(scheduler->isPaused());
    scheduler->checksEnabled = false;
    bus.processEvent(enable);
    EXPECT_TRUE(scheduler->checksEnabled);
}

TEST_F(NCANodeRowsTest, EnablingTheChecksOfASchedulerNeverStartedFailsTheMember)
{
    // The default services reach the scheduler thread itself, which was not
    // started: the bus logs the failure at ERROR.
    NCAEventDispatcher bus;
    NCAStatusHandler handler(&bus);
    NCAEvent enable(67, NCA::_config, conn.operator->());
    try {
        handler.onEnableSchedThread(enable);
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "NULL instance, did you forget to call NCASchedulerThread::startup() ? ");
    }
}

TEST_F(NCANodeRowsTest, AnExportGainsTheNodesMetadataOrAWarning)
{
    sql(isSqlite() ? QStringLiteral("CREATE TABLE IF NOT EXISTS NCA_NODES_PROFILE (NODE_ID INTEGER PRIMARY KEY, OS TEXT, "
                                    "ARCH TEXT, WEBSERVER TEXT, PHPVERSION TEXT, KOVOSERVER_VERSION TEXT)")
                   : QStringLiteral("CREATE TABLE IF NOT EXISTS NCA_NODES_PROFILE (NODE_ID INT PRIMARY KEY, OS VARCHAR(64), "
                                    "ARCH VARCHAR(64), WEBSERVER VARCHAR(64), PHPVERSION VARCHAR(32), "
                                    "KOVOSERVER_VERSION VARCHAR(32))"));
    sql(QStringLiteral("insert into NCA_NODES_PROFILE values (4, 'Linux', 'x86_64', 'nginx', '8.1', '9.1')"));
    NCAEventDispatcher bus;
    NCAStatusHandler handler(&bus);
    KDbConnection* raw = conn.operator->();

    NCA::_config->_nodeId = 4;
    NCAConfigurationExportEvent exported(93, NCA::_config, raw);
    exported._files.insert(QStringLiteral("metadata"), "stale");
    bus.processEvent(exported);
    EXPECT_EQ(exported._files.value(QStringLiteral("metadata")), QByteArray("Linux,x86_64,nginx,8.1,9.1"));

    TestLogCapture capture;
    const KDebug::StreamId daemonLog = NCA_LOG;
    NCA_LOG = capture.id();
    NCA::_config->_nodeId = 5;
    NCAConfigurationExportEvent missing(93, NCA::_config, raw);
    bus.processEvent(missing);
    NCA_LOG = daemonLog;
    EXPECT_TRUE(missing._files.isEmpty());
    EXPECT_EQ(capture.linesWith(QStringLiteral("Cannot find node profile for server 5")).size(), 1) << capture.text().toStdString();
}

} // namespace
