// The issues module's manager on a monitor database of its own: the orphan
// sweep, the expiry and obsolete purges, and the delete commands of a cluster
// whose issue row ids differ from its cluster issue ids. Built once for
// SQLite and once for the cluster database on the private MariaDB server.

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMCommandSerialization.h"
#include "KMDatabase.h"
#include "KMDbConnector.h"
#include "KMDbInitData.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorDatabase.h"
#include "KMEventProcessorExecuteActions.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "KMonitorUIExtConfig.h"
#include "KMonitorUIExtMgr.h"
#include "MonitorLog.h"
#include "TestCommandsListener.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <memory>
#include <thread>

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace
{
#ifdef KOVO_MONITOR_UI_MARIADB
// A plain constant instead of more preprocessor blocks: both branches of the fixture compile in
// each build, and the tests that make sense for SQLite alone are the ones fenced off by the macro.
const bool s_mysql = true;
#else
const bool s_mysql = false;
#endif

// Name of the test's own connection in Qt's connection registry. Rows are planted and read back
// through it, apart from the manager's connections, so it sees the manager's changes only after
// they are committed.
const char* const Admin = "maintenance_admin";
// Seconds since the epoch, about 17 minutes into 1970, so a group with this timestamp is past the
// expiry limit the tests pass, while one stamped with the current time is not.
const qint64 Old = 1000;
// The names stand in the order that issueIndexes() returns, sorted and joined by one blank. An
// index added to the issues table in the schema script has to be inserted here at its sorted
// place.
const QString AllIndexes = QStringLiteral(
    "EVENT_TYPE_IDX ISSUES_AGG_KEY_IDX ISSUES_CLUSTER_ISSUE_ID_IDX ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX "
    "ISSUES_NODE_ID_STATUS_IDX RULE_NAME_IDX");

// Each test gets a fresh directory, database, command listener and manager. The tests plant rows
// with addIssue() and addEvent(), call the manager, and compare what is left through column() and
// count(). The manager and KMDatabase are process-wide, so TearDown() has to undo them before the
// next test builds its own.
class MonitorUIMaintenance : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first so that messages from the set-up are captured too. Several tests take the
        // captured text as their evidence of which path the manager chose.
        MON_LOG = _log.id();
        ASSERT_TRUE(_dir.isValid());
        KMonitorUIExtConfig config;
        _commands.reset(new TestCommandsListener(_dir.path() + QStringLiteral("/commands.sock")));
        ASSERT_TRUE(_commands->isListening());
        // The manager gets the listener's socket as its network peer, so the commands it sends end
        // up in _commands, where a test can read them.
        config._networkClientParameter = QFile::encodeName(_commands->unixPath());
        config._dbDir = _dir.path();
        QSqlDatabase admin;
        // The schema has to exist before the manager is initialised. On MariaDB the script runs
        // through the admin connection, while on SQLite it first creates the file, which the admin
        // connection then opens.
        if (s_mysql) {
            _server.reset(new TestMariaDb);
            ASSERT_TRUE(_server->isAvailable()) << "the MariaDb fixture did not start";
            admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), Admin);
            admin.setHostName(_server->host());
            admin.setPort(_server->port());
            admin.setUserName(_server->user());
            admin.setPassword(_server->password());
            admin.setDatabaseName(_server->database());
            ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
            QString error;
            ASSERT_TRUE(TestSqlScript::run(admin, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")),
                                           &error))
                << error.toStdString();
            config._dbType = QStringLiteral("MYSQL");
            config._dbName = _server->database();
            config._dbHostName = _server->host();
            config._dbPort = quint32(_server->port());
            config._dbUser = _server->user();
            config._dbPassword = _server->password();
        } else {
            // For SQLite the configuration carries a type and a directory but no file name, so
            // this name has to be the one the manager looks for in that directory.
            const QString file = _dir.path() + QStringLiteral("/monitor.db");
            QString error;
            ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
                file, TestInstallation::sourceDir() + QStringLiteral("/dist/share/create_monitor_db.sql"), &error))
                << error.toStdString();
            admin = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Admin);
            admin.setDatabaseName(file);
            ASSERT_TRUE(admin.open());
            config._dbType = QStringLiteral("SQLITE");
        }
        // Runs last because the configuration must be complete, the tables present and the
        // listener already accepting.
        KMonitorUIExtMgr::init(config);
        _manager = KMonitorUIExtMgr::getInstance();
    }

    void TearDown() override
    {
        // The manager goes before the database layer it works on, and both go before the fixture's
        // members stop the server and remove the directory. The cluster test has already made
        // these two calls itself, so they must bear being repeated.
        KMonitorUIExtMgr::destroy();
        KMDatabase::release();
        // TearDown() also runs when an assertion stopped SetUp() halfway, so the admin connection
        // may not have been registered yet.
        if (QSqlDatabase::contains(Admin)) {
            // The handle is a temporary that is gone at the end of the statement. Qt wants no live
            // copy of a connection when its name is removed in the next step.
            QSqlDatabase::database(Admin).close();
            QSqlDatabase::removeDatabase(Admin);
        }
        // The captured log id is valid only as long as _log, which is destroyed with the fixture,
        // so the global goes back to standard error.
        MON_LOG = KDebug::STDERR;
    }

    // Returns nothing because a fatal gtest assertion needs a void function. A failure ends just
    // this helper: the calling test is marked as failed but runs on. Outside a transaction each
    // statement is committed at once, so the manager sees the planted rows.
    void sql(const QString& text)
    {
        QSqlQuery query(QSqlDatabase::database(Admin));
        ASSERT_TRUE(query.exec(text)) << query.lastError().text().toStdString() << " " << text.toStdString();
    }
    /// The first column of each row, joined by blanks.
    QString column(const QString& select)
    {
        // No rows give an empty string. An empty value still takes its place in the join, so the
        // values "a", "b" and "" give "a b " with a trailing blank, which the expiry test relies
        // on.
        QStringList values;
        for (const QStringList& row : TestSqlScript::rows(QSqlDatabase::database(Admin), select))
            values << row.value(0);
        return values.join(' ');
    }
    // The argument is pasted in after FROM, so it may carry a condition, as in "cluster_issues
    // WHERE id = 11".
    int count(const QString& table) { return column(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInt(); }

    /// An issue row (and its cluster issue, when new) of the key on the node.
    int addIssue(const QString& key, int node, int clusterId, int status = 2)
    {
        // Rows of one issue on several nodes share a cluster issue: the first call for a cluster
        // id creates it with its key, and later calls leave it alone.
        if (count(QStringLiteral("cluster_issues WHERE id = %1").arg(clusterId)) == 0)
            sql(QStringLiteral("INSERT INTO cluster_issues (id, agg_key) VALUES (%1, '%2')").arg(clusterId).arg(key));
        // Status 2 is an ordinary issue here, while the tests pass 5 for one that counts as
        // deleted. Keys go into the text unescaped and the arguments are filled in one after
        // another, so a key must contain neither a quote nor a percent sign followed by a digit.
        sql(QStringLiteral("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
                           "last_timestamp, full_url, status, cluster_issue_id) VALUES ('%1', %2, 'r', 2, 1, 1, 0, 0, '', "
                           "%3, %4)")
                .arg(key)
                .arg(node)
                .arg(status)
                .arg(clusterId));
        // The highest id is that of the row just inserted, as nothing else adds issues while a
        // test plants its data.
        return column(QStringLiteral("SELECT MAX(id) FROM issues")).toInt();
    }
    /// An event group of the issue with a row in every dependent table; the
    /// request is shared when `requestId` names an existing one.
    int addEvent(int issueId, const QString& key, int node, int clusterId, qint64 last, const QString& dump,
                 int requestId = 0)
    {
        // Zero asks for a new request along with its uid row. For a shared request neither is
        // added again, so each request has exactly one uid row.
        if (requestId == 0) {
            sql(QStringLiteral("INSERT INTO requests (host, full_url) VALUES (1, '/x')"));
            requestId = column(QStringLiteral("SELECT MAX(id) FROM requests")).toInt();
            // Both markers take the same value: request 3 gives 'uid3' and 3. The event id stays
            // 0, so the row hangs on its request and not on an event group.
            sql(QStringLiteral("INSERT INTO request_uid_to_event_id (request_id_str, request_id, event_id, last_updated) "
                               "VALUES ('uid%1', %1, 0, 0)")
                    .arg(requestId));
        }
        // The fourth marker fills both timestamps, so `last` alone sets the age of the group. The
        // issue id need not exist: tests pass 0 or 4242 to get a group without an issue row. An
        // empty dump name is stored as an empty string.
        sql(QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                           "first_timestamp, last_timestamp, tracer_dump_file, node_id, cluster_issue_id) VALUES (%1, %2, 0, "
                           "2, 1, '%3', 1, %4, %4, '%5', %6, %7)")
                .arg(issueId)
                .arg(requestId)
                .arg(key)
                .arg(last)
                .arg(dump)
                .arg(node)
                .arg(clusterId));
        const int event = column(QStringLiteral("SELECT MAX(event_id) FROM events")).toInt();
        // The sweep and expiry tests loop over these same six tables, so a new table that depends
        // on event_id belongs in this list and in theirs.
        for (const char* row : {"INSERT INTO backtraces (event_id, static_call) VALUES (%1, 0)",
                                "INSERT INTO event_attributes (event_id, attribute_id, value_str) VALUES (%1, 1, 'a')",
                                "INSERT INTO func_args (event_id, argno, argvalue) VALUES (%1, 0, 'v')",
                                "INSERT INTO matched_rules (event_id, id, rule_name) VALUES (%1, 1, 'r')",
                                "INSERT INTO event_tags (event_id, tag) VALUES (%1, 't')",
                                "INSERT INTO events_jobs (event_id, job_id) VALUES (%1, 3)"})
            sql(QString::fromLatin1(row).arg(event));
        // These rows belong to the cluster issue rather than to the group, so a second group of
        // the same cluster issue adds none.
        if (count(QStringLiteral("request_components WHERE cluster_issue_id = %1").arg(clusterId)) == 0)
            sql(QStringLiteral("INSERT INTO request_components (cluster_issue_id, comp_name, comp_value, unique_hash) "
                               "VALUES (%1, 'n', 'v', 'h%1')")
                    .arg(clusterId));
        return event;
    }
    QString issueIndexes()
    {
        // sqlite_master exists in SQLite alone, so callers must keep this away from the MariaDB
        // build.
        return column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'issues' "
                                     "ORDER BY name"));
    }
    /// The sweep in a transaction of its own, committed.
    void sweep(quint32 numEvents)
    {
        // removeIssuesFromDb() works inside the caller's transaction and leaves the commit to the
        // caller. Without the commit the admin connection would still see the old rows.
        KDbConnectionPtr connection = KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
        connection->beginTransaction();
        _manager->removeIssuesFromDb(connection, numEvents);
        connection->commit();
    }

    // Members are destroyed in reverse order, so the listener and the server go before the
    // directory, and the log capture goes last.
    TestLogCapture _log;
    QTemporaryDir _dir;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<TestCommandsListener> _commands;
    // Borrowed from the singleton: it dangles as soon as KMonitorUIExtMgr::destroy() has run.
    KMonitorUIExtMgr* _manager = nullptr;
};
} // namespace

TEST_F(MonitorUIMaintenance, TheSweepRemovesWhatNoEventGroupUsesAndKeepsTheRest)
{
    const int a = addIssue(QStringLiteral("A"), 0, 11);
    const int b = addIssue(QStringLiteral("B"), 0, 12);
    const int a1 = addEvent(a, QStringLiteral("A"), 0, 11, Old, QString());
    const int request = column(QStringLiteral("SELECT request_id FROM events WHERE event_id = %1").arg(a1)).toInt();
    addEvent(a, QStringLiteral("A"), 0, 11, Old, QString());
    // With request ids 1 and 2, both A groups have a request of their own and B points at request
    // 1. The sweep must therefore remove request 2 and keep 1, although 1 was created for a group
    // that is gone.
    const int b1 = addEvent(b, QStringLiteral("B"), 0, 12, Old, QString(), request); // shares A's first request
    // Takes just the event rows of A and leaves their dependent rows, the issue and the cluster
    // issue behind as orphans for the sweep.
    sql(QStringLiteral("DELETE FROM events WHERE agg_key = 'A'"));

    // The number tells the manager how many groups were removed before the sweep. Two is far below
    // the limit for the bulk treatment of large purges.
    sweep(2);

    for (const char* table : {"backtraces", "event_attributes", "func_args", "matched_rules", "event_tags", "events_jobs"})
        EXPECT_EQ(column(QStringLiteral("SELECT event_id FROM %1").arg(QLatin1String(table))), QString::number(b1)) << table;
    EXPECT_EQ(column(QStringLiteral("SELECT id FROM requests")), QString::number(request)) << "still used by B";
    EXPECT_EQ(column(QStringLiteral("SELECT request_id FROM request_uid_to_event_id")), QString::number(request))
        << "the removed request's rows go in the same sweep";
    EXPECT_EQ(column(QStringLiteral("SELECT cluster_issue_id FROM request_components")), QStringLiteral("12"));
    EXPECT_EQ(column(QStringLiteral("SELECT id FROM issues")), QString::number(b));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM cluster_issues")), QStringLiteral("B"));
    if (!s_mysql) {
        EXPECT_EQ(issueIndexes(), AllIndexes);
    }
}

#ifndef KOVO_MONITOR_UI_MARIADB
// SQLite only: the cluster database always deletes with NOT IN.
TEST_F(MonitorUIMaintenance, AboveTenThousandRemovedGroupsSQLiteRebuildsTheClusterIssues)
{
    // The two sizes sit on either side of the limit: 10000 still deletes row by row condition,
    // 10001 builds the table anew. The resulting rows must be the same, so only the log tells the
    // two ways apart.
    struct Case {
        quint32 removed;
        bool rebuilt;
    } cases[] = {{10000, false}, {10001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        // The second round would otherwise start with the issues and cluster issues that the first
        // one kept.
        sql(QStringLiteral("DELETE FROM issues"));
        sql(QStringLiteral("DELETE FROM cluster_issues"));
        // Cluster issue 40 has rows on nodes 0 and 9, so a rebuild from the issues meets it twice
        // and must still produce one row. The ids 40 and 7 differ from the row ids, so a mix-up of
        // the two would show in the result.
        addIssue(QStringLiteral("kept"), 0, 40);
        addIssue(QStringLiteral("kept"), 9, 40);
        addIssue(QStringLiteral("other"), 0, 7);
        sql(QStringLiteral("INSERT INTO cluster_issues (id, agg_key) VALUES (41, 'gone')"));
        // The log keeps growing over both rounds, so the count before the sweep is subtracted
        // afterwards.
        const int logged = _log.text().count(QStringLiteral("insert or ignore into cluster_issues_"));
        // Events keep both issues; none references "gone".
        sql(QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                           "first_timestamp, last_timestamp, node_id, cluster_issue_id) SELECT id, 0, 0, 2, 1, agg_key, 1, "
                           "0, 0, node_id, cluster_issue_id FROM issues"));
        sweep(c.removed);
        // Clears the groups for the next round. It has to wait until after the sweep, which would
        // otherwise have taken the issues as orphans.
        sql(QStringLiteral("DELETE FROM events"));
        // Compares ids as well as keys, because issues refer to cluster issues by id and a rebuild
        // must not number them afresh.
        EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || agg_key FROM cluster_issues ORDER BY id")),
                  QStringLiteral("7:other 40:kept"));
        EXPECT_EQ(_log.text().count(QStringLiteral("insert or ignore into cluster_issues_")) - logged, c.rebuilt ? 1 : 0);
        EXPECT_EQ(issueIndexes(), AllIndexes);
    }
}
#endif

#ifndef KOVO_MONITOR_UI_MARIADB
// SQLite only: the cluster database keeps its indexes through the sweep.
// After a small purge the indexes of issues stay as they are; after a large
// one (above 10000 groups) they are dropped and built again.
TEST_F(MonitorUIMaintenance, TheIssueIndexesSurviveAMissingIndexAndAFailedDelete)
{
    // No event group is added, so the issue is an orphan from the start.
    addIssue(QStringLiteral("orphan"), 0, 5);
    sweep(10000);
    EXPECT_EQ(count(QStringLiteral("issues")), 0);
    EXPECT_EQ(issueIndexes(), AllIndexes);
    EXPECT_FALSE(_log.text().contains(QStringLiteral("Dropping ISSUES indexes")));

    addIssue(QStringLiteral("orphan"), 0, 5);
    // Makes the manager's own drop of this index fail. The sweep must still delete the issue and
    // end with the full set, including the index that was missing before it began.
    sql(QStringLiteral("DROP INDEX RULE_NAME_IDX"));
    sweep(10001);
    EXPECT_EQ(count(QStringLiteral("issues")), 0);
    EXPECT_EQ(issueIndexes(), AllIndexes);
    EXPECT_FALSE(_log.text().contains(QStringLiteral("Dropping ISSUES indexes - DONE")))
        << "the first failed drop ends the drops";

    // A delete of issues that fails leaves the indexes in place inside the
    // transaction, and the caller gets the error to roll back.
    addIssue(QStringLiteral("orphan"), 0, 5);
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the state
    // inside it can still be looked at after the exception.
    sql(QStringLiteral("CREATE TRIGGER keep_issues BEFORE DELETE ON issues BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    // Does by hand what sweep() does, because the transaction has to stay open after the exception
    // for the look at the indexes.
    KDbConnectionPtr connection = KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
    connection->beginTransaction();
    EXPECT_THROW(_manager->removeIssuesFromDb(connection, 10001), KException);
    // Uses the manager's connection, since index changes that are not committed can be seen from
    // there alone.
    QSqlQuery inside(connection->getDatabase());
    ASSERT_TRUE(inside.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'issues' "
                                           "ORDER BY name")));
    QStringList names;
    while (inside.next())
        names << inside.value(0).toString();
    // Ends the read, so that no statement is active on the connection when the transaction is
    // rolled back.
    inside.finish();
    EXPECT_EQ(names.join(' '), AllIndexes);
    connection->rollback();
    EXPECT_EQ(count(QStringLiteral("issues")), 1);
}
#endif

TEST_F(MonitorUIMaintenance, ExpiryTakesThisNodesOldOrDeletedGroupsAndThoseOfNoClusterIssue)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const int old = addIssue(QStringLiteral("old"), 0, 1);
    // The group is as new as can be, so it is the issue's status 5 and not its age that gets it
    // taken.
    const int deleted = addIssue(QStringLiteral("deleted"), 0, 2, 5);
    const int fresh = addIssue(QStringLiteral("fresh"), 0, 3);
    // The same cluster issue as the first one, but on node 9. Its group is just as old and must
    // stay, because the expiry runs for node 0.
    const int other = addIssue(QStringLiteral("old"), 9, 1);
    addEvent(old, QStringLiteral("old"), 0, 1, Old, QStringLiteral("/d/old.trx"));
    addEvent(deleted, QStringLiteral("deleted"), 0, 2, now, QStringLiteral("/d/deleted.trx"));
    addEvent(fresh, QStringLiteral("fresh"), 0, 3, now, QStringLiteral("/d/fresh.trx"));
    addEvent(other, QStringLiteral("old"), 9, 1, Old, QStringLiteral("/d/other.trx"));
    // Cluster issue -1 marks a group that belongs to none. It is taken although it is new and sits
    // on another node.
    addEvent(0, QStringLiteral("loose"), 9, -1, now, QStringLiteral("/d/loose.trx"));
    // A group of this node whose issue has no row on this node stays.
    addEvent(other, QStringLiteral("fresh"), 0, 3, Old, QStringLiteral(""));
    // Moves the old group to cluster issue 77, which has no issue row. The timestamp in the
    // condition spares the other group with the key 'fresh', which carries the current time.
    sql(QStringLiteral("UPDATE events SET cluster_issue_id = 77 WHERE agg_key = 'fresh' AND last_timestamp = %1").arg(Old));

    // The entry given beforehand shows that the method appends to the list and does not replace
    // it.
    QList<QByteArray> paths{"/given"};
    QList<QString> keys;
    // Runs for node 0 with a limit of 30. The three groups are 'old' by age, 'deleted' by status
    // and 'loose' for want of a cluster issue.
    EXPECT_EQ(_manager->deleteOldClusterIssues(0, 30, paths, keys), 3u);
    EXPECT_EQ(paths, (QList<QByteArray>{"/given", "/d/old.trx", "/d/deleted.trx"}))
        << "the loose group of node 9 goes without its path";
    // Sorted because the order of the keys is left open, whereas the paths above are compared in
    // order.
    keys.sort();
    EXPECT_EQ(keys, (QList<QString>{QStringLiteral("deleted"), QStringLiteral("loose"), QStringLiteral("old")}));
    // The trailing blank in the expected text stands for the third group left, the one moved to
    // cluster issue 77, whose path is empty.
    EXPECT_EQ(column(QStringLiteral("SELECT tracer_dump_file FROM events ORDER BY event_id")),
              QStringLiteral("/d/fresh.trx /d/other.trx "));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM issues ORDER BY id")), QStringLiteral("fresh old"));
    EXPECT_EQ(column(QStringLiteral("SELECT node_id FROM issues ORDER BY id")), QStringLiteral("0 9"));

    // Nothing left to expire: nothing found, nothing added.
    paths.clear();
    keys.clear();
    // The three groups left are kept for lasting reasons: one is new, one is on another node and
    // one has no issue row. A second run must therefore find nothing.
    EXPECT_EQ(_manager->deleteOldClusterIssues(0, 30, paths, keys), 0u);
    EXPECT_TRUE(paths.isEmpty());
    EXPECT_TRUE(keys.isEmpty());
}

// The expiry removes the rows of the groups it takes through those groups:
// every dependent row of them, and their requests unless a kept group still
// names one.
TEST_F(MonitorUIMaintenance, AnExpiryRemovesTheRowsOfItsGroupsAndKeepsASharedRequest)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const int old = addIssue(QStringLiteral("old"), 0, 1);
    const int fresh = addIssue(QStringLiteral("fresh"), 0, 3);
    addEvent(old, QStringLiteral("old"), 0, 1, Old, QString());
    const int shared = addEvent(old, QStringLiteral("old"), 0, 1, Old, QString());
    const int request = column(QStringLiteral("SELECT request_id FROM events WHERE event_id = %1").arg(shared)).toInt();
    // The second old group and this kept one name the same request. With request ids 1 and 2, the
    // expiry removes 1 along with its uid row and leaves 2.
    const int kept = addEvent(fresh, QStringLiteral("fresh"), 0, 3, now, QString(), request);

    QList<QByteArray> paths;
    QList<QString> keys;
    // The result counts event groups, not issues: the one old issue has two of them.
    EXPECT_EQ(_manager->deleteOldClusterIssues(0, 30, paths, keys), 2u);
    for (const char* table : {"backtraces", "event_attributes", "func_args", "matched_rules", "event_tags", "events_jobs"})
        EXPECT_EQ(column(QStringLiteral("SELECT event_id FROM %1").arg(QLatin1String(table))), QString::number(kept))
            << table;
    EXPECT_EQ(column(QStringLiteral("SELECT id FROM requests")), QString::number(request));
    EXPECT_EQ(column(QStringLiteral("SELECT request_id FROM request_uid_to_event_id")), QString::number(request));
    EXPECT_EQ(column(QStringLiteral("SELECT cluster_issue_id FROM request_components")), QStringLiteral("3"));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM issues")), QStringLiteral("fresh"));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM cluster_issues")), QStringLiteral("fresh"));
}

#ifndef KOVO_MONITOR_UI_MARIADB
// SQLite only: the retry is for its file lock.
TEST_F(MonitorUIMaintenance, ARetriedExpiryReturnsEachPathAndKeyOnce)
{
    const int old = addIssue(QStringLiteral("old"), 0, 1);
    addEvent(old, QStringLiteral("old"), 0, 1, Old, QStringLiteral("/d/old.trx"));

    // Another writer holds the file's write lock past the driver's 5 s busy
    // wait: the first attempt reads its candidates, then cannot delete them.
    std::atomic<bool> locked{false};
    // The inner braces end the life of the query and the database handle before the connection
    // name is removed. A Qt connection must also be used in the thread that created it, so it is
    // opened and closed in here.
    std::thread writer([&] {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
            db.setDatabaseName(_dir.path() + QStringLiteral("/monitor.db"));
            db.open();
            QSqlQuery query(db);
            // Takes the write lock at once instead of at the first write. Others can still read,
            // which lets the expiry find its candidates and then fail on the delete.
            query.exec(QStringLiteral("BEGIN IMMEDIATE"));
            locked = true;
            // The log line shows that the first attempt is under way, so the waiting time below is
            // counted from there and not from the start of the thread.
            EXPECT_TRUE(TestWait::waitUntil(
                [&] { return _log.text().contains(QStringLiteral("deleting old event groups() -> ")); }, 60000));
            // Eight seconds outlast the 5 s busy wait by about 3 s: the first attempt runs into
            // the lock, and a later one, with a wait of its own, gets through.
            QThread::msleep(8000);
            query.exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    });
    // The expiry may start only once the lock is held, otherwise it could finish before the writer
    // gets in its way.
    EXPECT_TRUE(TestWait::waitUntil([&] { return bool(locked); }, 30000));
    QList<QByteArray> paths;
    QList<QString> keys;
    quint32 removed = 0;
    // Catching an exception here also makes sure that join() is reached: destroying a thread that
    // is still joinable would end the whole process.
    EXPECT_NO_THROW(removed = _manager->deleteOldClusterIssues(0, 30, paths, keys));
    writer.join();
    EXPECT_EQ(removed, 1u);
    EXPECT_TRUE(_log.text().contains(QStringLiteral("deleteOldClusterIssues - "))) << "the first attempt was retried";
    // The failed attempt had already read this path and key, so a retry that kept its partial
    // results would return them twice.
    EXPECT_EQ(paths, QList<QByteArray>{"/d/old.trx"});
    EXPECT_EQ(keys, QList<QString>{QStringLiteral("old")});
    EXPECT_EQ(count(QStringLiteral("events")), 0);
}
#endif

#ifndef KOVO_MONITOR_UI_MARIADB
// SQLite only: a database that stays locked ends the expiry after 20 attempts.
TEST_F(MonitorUIMaintenance, AnExpiryGivesUpAfterTwentyAttemptsOnALockedDatabase)
{
    const int old = addIssue(QStringLiteral("old"), 0, 1);
    addEvent(old, QStringLiteral("old"), 0, 1, Old, QStringLiteral("/d/old.trx"));
    std::atomic<bool> locked{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
            db.setDatabaseName(_dir.path() + QStringLiteral("/monitor.db"));
            db.open();
            QSqlQuery query(db);
            query.exec(QStringLiteral("BEGIN IMMEDIATE"));
            locked = true;
            // Twenty attempts that each sit out the 5 s busy wait take 100 s, so the limit of 120
            // s keeps the lock beyond the last one. With more attempts or a longer busy wait it
            // would have to grow, or a late attempt would succeed.
            EXPECT_TRUE(TestWait::waitUntil([&] { return bool(done); }, 120000));
            query.exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    });
    EXPECT_TRUE(TestWait::waitUntil([&] { return bool(locked); }, 30000));
    QList<QByteArray> paths{"/given"};
    QList<QString> keys;
    EXPECT_THROW(_manager->deleteOldClusterIssues(0, 30, paths, keys), KException);
    // Lets the writer go only after the expiry has given up. It must come before join(), which
    // would otherwise wait for the writer's full time limit.
    done = true;
    writer.join();
    // Each attempt logs one line with this prefix, and just the final one is logged as an error.
    const QStringList attempts = _log.linesWith(QStringLiteral("deleteOldClusterIssues - "));
    EXPECT_EQ(attempts.filter(QStringLiteral("ERROR")).size(), 1);
    EXPECT_EQ(attempts.size(), 20) << "19 retried attempts and the last one";
    // On failure the caller's lists are as they were, although the attempts had read a path and a
    // key. A caller that deletes the listed files would otherwise remove dumps of groups still in
    // the database.
    EXPECT_EQ(paths, QList<QByteArray>{"/given"});
    EXPECT_TRUE(keys.isEmpty());
    EXPECT_EQ(count(QStringLiteral("events")), 1);
}
#endif

TEST_F(MonitorUIMaintenance, TheObsoletePurgeTakesDeletedIssuesAndNodesOutsideTheCluster)
{
    const int deleted = addIssue(QStringLiteral("deleted"), 1, 1, 5);
    const int kept = addIssue(QStringLiteral("kept"), 1, 2);
    const int gone = addIssue(QStringLiteral("gone"), 9, 3);
    addEvent(deleted, QStringLiteral("deleted"), 1, 1, Old, QStringLiteral("/d/deleted.trx"));
    // A second group of the same issue without a dump file: the key must still be returned once,
    // and no empty path may appear in the list.
    addEvent(deleted, QStringLiteral("deleted"), 1, 1, Old, QString());
    addEvent(kept, QStringLiteral("kept"), 1, 2, Old, QStringLiteral("/d/kept.trx"));
    addEvent(gone, QStringLiteral("gone"), 9, 3, Old, QStringLiteral("/d/gone.trx"));
    addEvent(4242, QStringLiteral("rowless"), 9, 4, Old, QStringLiteral("/d/rowless.trx")); // no issue row: never selected

    // Without node ids only the deleted issue's groups go.
    QList<QString> keys;
    QList<QByteArray> paths;
    // An empty node list means that nodes are not looked at. It must not be read as a cluster
    // without nodes, which would make the issues on nodes 1 and 9 obsolete as well.
    _manager->deleteObsoleteIssues({}, keys, paths);
    EXPECT_EQ(keys, QList<QString>{QStringLiteral("deleted")});
    EXPECT_EQ(paths, QList<QByteArray>{"/d/deleted.trx"});
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM events ORDER BY event_id")), QStringLiteral("kept gone rowless"));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM issues ORDER BY id")), QStringLiteral("kept gone"));

    keys.clear();
    paths.clear();
    // Node 9 is not among the given ones, so the issue 'gone' goes. The rowless group on the same
    // node stays, because groups are reached through their issue rows.
    _manager->deleteObsoleteIssues({1, 2}, keys, paths);
    EXPECT_EQ(keys, QList<QString>{QStringLiteral("gone")});
    EXPECT_EQ(paths, QList<QByteArray>{"/d/gone.trx"});
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM events ORDER BY event_id")), QStringLiteral("kept rowless"));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM issues ORDER BY id")), QStringLiteral("kept"));
    // One row each for the groups 'kept' and 'rowless', which are still there.
    EXPECT_EQ(count(QStringLiteral("backtraces")), 2);
    if (!s_mysql) {
        EXPECT_EQ(issueIndexes(), AllIndexes);
    }
}

// A cluster: issue X was first on node 1 (row 1, cluster issue 2); issue Y
// has rows on nodes 1 and 2 (rows 2 and 3, cluster issue 1). The GUI deletes
// cluster issue 1.
TEST_F(MonitorUIMaintenance, DeletingAClusterIssueRemovesItsRowsOnEveryNodeAndNoOtherIssue)
{
    // Planted by hand so that the ids run against the order of the issue rows; addIssue() then
    // finds both present.
    sql(QStringLiteral("INSERT INTO cluster_issues (id, agg_key) VALUES (2, 'X'), (1, 'Y')"));
    const int x = addIssue(QStringLiteral("X"), 1, 2);
    const int y1 = addIssue(QStringLiteral("Y"), 1, 1);
    const int y2 = addIssue(QStringLiteral("Y"), 2, 1);
    // The test depends on this clash: 1 is the row id of X and also the cluster issue id of Y.
    // Code that took the one for the other would delete X.
    ASSERT_EQ(x, 1);
    addEvent(x, QStringLiteral("X"), 1, 2, Old, QString());
    addEvent(y1, QStringLiteral("Y"), 1, 1, Old, QString());
    addEvent(y2, QStringLiteral("Y"), 2, 1, Old, QString());

    EXPECT_TRUE(_manager->deleteIssue(1));
    // Cluster issue 555 does not exist. It is left out of the command and does not make the call
    // fail.
    EXPECT_TRUE(_manager->deleteIssues({1, 555}));
    // The commands arrive over a socket, so they may not be there yet when the calls return.
    ASSERT_TRUE(_commands->waitForMessages(2));
    const QList<KMCommand> commands = _commands->commands();
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands.at(0).getType(), KMCommand::CT_DELETE_ISSUE);
    EXPECT_EQ(commands.at(0).getData().value(QStringLiteral("agg-key")).toByteArray(), QByteArray("Y"));
    EXPECT_NE(commands.at(0).getData().value(QStringLiteral("issue-id")).toInt(), x);
    const QVariantMap many = commands.at(1).getData();
    EXPECT_EQ(commands.at(1).getType(), KMCommand::CT_DELETE_ISSUES);
    EXPECT_EQ(many.value(QStringLiteral("agg-keys")).toList(), QVariantList{QByteArray("Y")});
    // The cluster issue id has been turned into the row ids on both nodes, 2 and 3, while the key
    // is sent once.
    EXPECT_EQ(many.value(QStringLiteral("issue-ids")).toList(), (QVariantList{y1, y2}));

    // The daemon's storage carries the command out.
    KMonitorUIExtMgr::destroy();
    KMDatabase::release();
    std::unique_ptr<KMDbInitData> monitor(
        s_mysql ? new KMDbInitData(QStringLiteral("MYSQL"), _server->database(), _server->host(), uint(_server->port()),
                                   _server->user(), _server->password(), QString(), QString())
                : new KMDbInitData(QStringLiteral("SQLITE"), QString(), QString(), 0, QString(), QString(), _dir.path(),
                                   QString()));
    // On MariaDB both settings name the same database; on SQLite the deployment data gets a file
    // of its own in the same directory.
    std::unique_ptr<KMDbInitData> deployment(new KMDbInitData(*monitor));
    if (!s_mysql)
        deployment->setDbName(QStringLiteral("deployment.db"), QStringLiteral("SQLITE"));
    KMDbConnector::setRetryDelay(1);
    std::unique_ptr<KMProcessor> storage(
        new KMEventProcessorDatabase("1", new KMEventProcessorExecuteActions(nullptr)));
    // The storage gets its limits and both databases through the reload, which therefore comes
    // before startup(). The context is handed plain pointers, while `monitor` and `deployment`
    // stay owned here and live to the end of the test.
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(100, 60, false, true, false);
    reload.setDatabaseConfiguration(monitor.get(), 3);
    reload.setDeploymentDatabaseConfiguration(deployment.get(), 3);
    reload.setFuncArgvalueMaxSize(4096);
    storage->reloadConfiguration(&reload);
    KMEventProcessorContext start(KMEventProcessorContext::PT_NONE);
    storage->startup(&start);
    KMEventProcessorContext del(KMEventProcessorContext::PT_DELETE_ISSUES);
    QList<qint32> ids;
    // The ids are taken from the captured command and not from y1 and y2, so the storage acts on
    // what the manager really sent.
    for (const QVariant& id : many.value(QStringLiteral("issue-ids")).toList())
        ids << id.toInt();
    del.setIssuesIds(ids);
    del.setIssuesAggKeys({QByteArray("Y")});
    storage->process(&del);
    KMEventProcessorContext stop(KMEventProcessorContext::PT_NONE);
    storage->shutdown(&stop);
    // The storage is destroyed before the database layer is released, in the same order as the
    // manager above.
    storage.reset();
    KMDatabase::release();

    // A single "X" shows that exactly one issue row is left: both rows of Y are gone, and the
    // issue whose row id equals the deleted cluster issue id is untouched.
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM issues")), QStringLiteral("X"));
    EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM events")), QStringLiteral("X"));
}
