// Root's daemons beside a schema of the web server's user's making in the
// databases that user's group may write (monitor.db, deployment.db, 0660
// root:www-data as the daemons' starts make them): a trigger on the events
// that never ends, a view of the route check's table that never ends, a view
// of the deployment daemon's status rows that never ends. No such statement
// holds a daemon: each is ended at its daemon's deadline and fails as a
// database error, the daemons answer meanwhile and stop within 10 s, and the
// event daemon stores events again once the trigger is gone.
#include "DaemonUsersNode.h"
#include "EventdProcess.h"
#include "KMNetworkClient.h"
#include "OtherUserSqliteWriter.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
// The daemons' deadline, set short for the test (a minute for the event and
// deployment daemons), and what a loaded machine may add to it.
const char DeadlineMs[] = "3000";
const int DaemonDeadlineWaitMs = 3000 + 30000;
// A task the GUI writes is claimed within a second; a route check in
// progress may hold it up to the agent's deadline.
const int TaskWaitMs = 15000;
const int StopWithinMs = 10000;

const QString NeverEnds = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)");

/// A view in place of the table that never ends, whatever the rows and the
/// query around it: every step of an endless count meets every row of the
/// table kept aside.
QStringList endlessView(const QString& table)
{
    const QString kept = QStringLiteral("kept_") + table;
    return {QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, kept),
            QStringLiteral("CREATE VIEW %1 AS %2 SELECT %3.* FROM c CROSS JOIN %3").arg(table, NeverEnds, kept)};
}

const QString EndlessTrigger = QStringLiteral("CREATE TRIGGER endless AFTER INSERT ON events BEGIN SELECT count(*) "
                                              "FROM (%1 SELECT x FROM c WHERE x < 0); END")
                                   .arg(NeverEnds);

/// The web server's user runs the statements on the database, in one
/// transaction, waiting for whatever lock a daemon holds: empty, or why not.
/// Its journal is kept in memory: that user may not make one beside the
/// database.
std::string asTheWebServersUser(const QString& file, const QStringList& statements)
{
    OtherUserSqliteWriter writer(file, {QStringLiteral("PRAGMA journal_mode = MEMORY")},
                                 [&](const OtherUserSqliteWriter::Side& side) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 50000) {
            if (side.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                bool done = true;
                for (const QString& statement : statements)
                    done = done && side.exec(statement);
                if (done && side.exec(QStringLiteral("COMMIT")))
                    return 0;
                side.exec(QStringLiteral("ROLLBACK"));
                return 1;
            }
            QThread::msleep(100);
        }
        return 2;
    });
    if (!writer.ready())
        return "the web server's user could not open " + file.toStdString();
    const int code = writer.release();
    return code == 0 ? std::string() : "the web server's user's statements failed: " + std::to_string(code);
}

/// The web server's group may write it, as the daemons' starts leave it.
::testing::AssertionResult sharedWithTheWebServer(const QString& file, gid_t webGroup)
{
    struct stat info;
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return ::testing::AssertionFailure() << file.toStdString() << " is missing";
    if (info.st_uid != 0 || info.st_gid != webGroup || (info.st_mode & 0777) != 0660)
        return ::testing::AssertionFailure() << file.toStdString() << " is " << info.st_uid << ":" << info.st_gid
                                             << " mode " << std::oct << (info.st_mode & 0777);
    return ::testing::AssertionSuccess();
}

/// The first column of the query's first row, read as root.
QString column(const QString& file, const QString& select)
{
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(select) && query.next())
                value = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    return value;
}

/// How long the control script's stop took: -1 when it failed.
qint64 timedStop(const DaemonUsersNode& node, const char* daemon)
{
    QElapsedTimer clock;
    clock.start();
    const DaemonUsersNode::ScriptRun run = node.root(daemon, "stop");
    return run.code == 0 ? clock.elapsed() : -1;
}

class WebGroupSchemaRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: root's daemons beside the web server's user";
        ASSERT_TRUE(node.ready());
    }
    QString log(const char* file) const { return QString::fromUtf8(node.readFile(QLatin1String(file))); }
    int endedIn(const char* file) const
    {
        return log(file).split(QLatin1Char('\n')).filter(QStringLiteral("and was ended")).size();
    }

    // The agent's route check every couple of seconds, routing on; the event
    // daemon's retry after a failed batch seconds, not a minute, away.
    const TestEnvironmentVariable shortRetry{"KOVO_EVENTD_DB_RETRY_DELAY", "5"};
    const TestEnvironmentVariable shortDeadline{"KOVO_DB_GUARD_DEADLINE_MS", DeadlineMs};
    DaemonUsersNode node{DaemonUsersNode::Agent};
};
} // namespace

TEST_F(WebGroupSchemaRoad, AnEndlessTriggerAndViewInTheMonitorDatabaseHoldNeitherTheEventDaemonNorTheAgent)
{
    node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                       {{"kovo.route_suggest_interval", "0.00002"}, {"kovo.enable_route", "1"}});
    ASSERT_TRUE(node.rootStarts({QStringLiteral("eventd")}));
    ASSERT_TRUE(node.startAgent());
    const QString monitorDb = node.path(QStringLiteral("var/db/monitor.db"));
    ASSERT_TRUE(sharedWithTheWebServer(monitorDb, gid_t(node.web().gid)));
    ASSERT_EQ(asTheWebServersUser(monitorDb, endlessView(QStringLiteral("request_components")) + QStringList{EndlessTrigger}),
              std::string());

    KMNetworkClient sender(node.eventsSocket());
    const auto send = [&](int key) { sender.send(EventdTest::reportWithKeys({EventdTest::keyOf(key)})); };
    const auto events = [&] { return node.sqliteColumn(QStringLiteral("SELECT count(*) FROM events")).value(0); };
    send(1);

    // The GUI's task is carried out in its usual time beside route checks
    // that read the endless view; the event daemon answers the agent while
    // its batch runs the trigger.
    const QString rules = node.path(QStringLiteral("etc/pagecache_rules.xml"));
    ::unlink(QFile::encodeName(rules).constData());
    const qint64 task = node.gui().insertTask(0, 26);
    ASSERT_GT(task, 0) << node.gui().error().toStdString();
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            return node.gui().value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1")
                                        .arg(task)) == QLatin1String("0") &&
                   QFileInfo::exists(rules);
        },
        TaskWaitMs, 50))
        << node.agent().log().toStdString();
    EXPECT_GE(node.agent().eventdStatus(), 0) << log("var/log/eventd.log").toStdString();
    EXPECT_EQ(events(), QStringLiteral("0"));

    // The trigger's statement ends at the deadline, said once; nothing is
    // stored while the trigger is there.
    ASSERT_TRUE(TestWait::waitUntil([&] { return endedIn("var/log/eventd.log") > 0; }, DaemonDeadlineWaitMs, 200))
        << log("var/log/eventd.log").toStdString();
    EXPECT_EQ(endedIn("var/log/eventd.log"), 1) << log("var/log/eventd.log").toStdString();
    EXPECT_TRUE(log("var/log/eventd.log").contains(QStringLiteral("A statement on the database %1, which the web "
                                                                  "server's group %2 may write (mode 0660), ran for ")
                                                       .arg(monitorDb, QString::number(node.web().gid))))
        << log("var/log/eventd.log").toStdString();
    EXPECT_EQ(events(), QStringLiteral("0"));
    EXPECT_GE(node.agent().eventdStatus(), 0);

    // The batch's event fails as on any write that ends the transaction: it
    // is written again, then given up or kept for the retry; the daemon is
    // free again meanwhile, and without the trigger the next event is stored.
    ASSERT_TRUE(TestWait::waitUntil(
        [&] {
            const QString text = log("var/log/eventd.log");
            return text.contains(QLatin1String("Write Event to DB Failed")) ||
                   text.contains(QLatin1String("The monitor database cannot be written"));
        },
        3 * DaemonDeadlineWaitMs, 200))
        << log("var/log/eventd.log").toStdString();
    ASSERT_EQ(asTheWebServersUser(monitorDb, {QStringLiteral("DROP TRIGGER endless")}), std::string());
    send(3);
    EXPECT_TRUE(TestWait::waitUntil([&] { return events().toInt() > 0; }, DaemonDeadlineWaitMs, 200))
        << log("var/log/eventd.log").toStdString();

    // With the trigger back and a batch in it, and route checks in the view,
    // both daemons stop within 10 s.
    ASSERT_EQ(asTheWebServersUser(monitorDb, {EndlessTrigger}), std::string());
    const QString stored = events();
    send(2);
    QThread::msleep(3000);
    EXPECT_EQ(events(), stored);
    const qint64 eventdStop = timedStop(node, "eventd");
    EXPECT_GE(eventdStop, 0) << log("var/log/eventd.log").toStdString();
    EXPECT_LT(eventdStop, StopWithinMs) << log("var/log/eventd.log").toStdString();
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(node.agent().terminate(), 0) << node.agent().log().toStdString();
    EXPECT_LT(clock.elapsed(), StopWithinMs) << node.agent().log().toStdString();
}

TEST_F(WebGroupSchemaRoad, AnEndlessViewWhereTheDeploymentDaemonReadsFailsItsTaskAndHoldsNoStop)
{
    node.setDirectives(QStringLiteral("etc/apd.ini"), {{"kovo_deployment.tasks_check_interval", "1"},
                                                       {"kovo_deployment.daemon.log_verbosity_level", "5"}});
    ASSERT_TRUE(node.rootStarts({QStringLiteral("apd")}));
    ASSERT_TRUE(TestWait::waitUntil([&] { return log("var/log/apd.log").contains(QLatin1String("Starting up...")); },
                                    LongWaitMs, 100))
        << log("var/log/apd.log").toStdString();
    const QString deploymentDb = node.path(QStringLiteral("var/db/deployment.db"));
    ASSERT_TRUE(sharedWithTheWebServer(deploymentDb, gid_t(node.web().gid)));
    const QString redeploy = QStringLiteral("INSERT INTO deployment_tasks (node_id, type) VALUES (0, 'REDEPLOY')");
    ASSERT_EQ(asTheWebServersUser(deploymentDb, endlessView(QStringLiteral("deployment_app_status")) + QStringList{redeploy}),
              std::string());

    // The task reads the status rows: its statement ends at the deadline and
    // the task fails as on any database error, and goes. The daemon's look
    // for applications may read them first, and ends there the same way.
    const auto failures = [&] {
        return log("var/log/apd.log").split(QLatin1Char('\n')).filter(QStringLiteral("REDEPLOY error:"));
    };
    ASSERT_TRUE(TestWait::waitUntil([&] { return !failures().isEmpty(); }, 2 * DaemonDeadlineWaitMs, 200))
        << log("var/log/apd.log").toStdString();
    EXPECT_TRUE(failures().first().contains(QLatin1String("interrupted"))) << failures().first().toStdString();
    EXPECT_TRUE(log("var/log/apd.log")
                    .contains(QStringLiteral("A statement on the database %1, which the web server's group %2 may write "
                                             "(mode 0660), ran for ")
                                  .arg(deploymentDb, QString::number(node.web().gid))))
        << log("var/log/apd.log").toStdString();
    EXPECT_TRUE(TestWait::waitUntil(
        [&] { return column(deploymentDb, QStringLiteral("SELECT count(*) FROM deployment_tasks")) == QLatin1String("0"); },
        LongWaitMs, 100));

    // A stop while the daemon reads the view again (the next task, or its
    // look for applications) ends it within 10 s.
    ASSERT_EQ(asTheWebServersUser(deploymentDb, {redeploy}), std::string());
    QThread::msleep(3000);
    const qint64 stop = timedStop(node, "apd");
    EXPECT_GE(stop, 0) << log("var/log/apd.log").toStdString();
    EXPECT_LT(stop, StopWithinMs) << log("var/log/apd.log").toStdString();
    EXPECT_TRUE(log("var/log/apd.log").contains(QLatin1String("exit() is called with exit code: 0")))
        << log("var/log/apd.log").toStdString();
}
