// Root's node agent and the event daemon it starts, both root's, on a single
// server: the monitor's database in var/db is root's with the web server's
// group, which may write it (the issues module does). A view of that group's
// making that never ends at the table the route check reads costs the agent
// one read of at most the store reader's limit, in a process of the web
// server's user, a line that says why and no suggestion: the GUI's task
// written as the check starts is carried out in its usual time, and the
// agent stops within ten seconds when asked, also while such a read runs.
#include "DaemonUsersNode.h"
#include "TestFiles.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
// The store reader's limit, and what a loaded machine may add to it.
const int ReadWaitMs = 5000 + 2000;
// A task the GUI writes is claimed within a second; the check in progress
// may hold it up to the reader's limit.
const int TaskWaitMs = 15000;
const int StopWaitMs = 10000;

class WebServerGroupRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the web server's user reads root's database beside a root agent";
        ASSERT_TRUE(node.ready());
        // About two seconds.
        node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                           {{"kovo.route_suggest_interval", "0.00002"}, {"kovo.enable_route", "1"}});
    }

    /// The agent started with a fresh log; it starts the event daemon.
    void startAgent()
    {
        TestFiles::write(node.path(QStringLiteral("var/log/nca.log")), QByteArray());
        ASSERT_TRUE(node.startAgent());
    }
    NodeAgent& agent() { return node.agent(); }
    QStringList linesWith(const QString& text) { return agent().log().split(QLatin1Char('\n')).filter(text); }
    int readsOfTheMonitor() { return linesWith(reading()).size(); }
    QString reading() const
    {
        return QStringLiteral("Reading %1 with the store reader: another user may write it").arg(installedDb);
    }
    int suggestions() const
    {
        return node.gui()
            .value(QStringLiteral("SELECT count(*) FROM NCA_NOTIFICATIONS WHERE TYPE IN (55, 56)"))
            .toInt();
    }

    DaemonUsersNode node{DaemonUsersNode::Agent};
    const QString monitorDb = node.path(QStringLiteral("var/db/monitor.db"));
    const QString installedDb = node.installedPath(QStringLiteral("var/db/monitor.db"));
};
} // namespace

TEST_F(WebServerGroupRoad, ANeverEndingViewInRootsMonitorDatabaseCostsOneReadOfTheLimitAndALine)
{
    // The event daemon has made its database before the agent's first check,
    // which comes within seconds here: a check while the schema is being
    // made may find it locked, and the next is a minute away.
    ASSERT_TRUE(node.rootStarts({QStringLiteral("eventd")}));
    startAgent();
    if (HasFatalFailure())
        return;
    // The event daemon made its database with the web server's group; the
    // first checks read it through the store reader.
    ASSERT_TRUE(TestWait::waitUntil([&] { return readsOfTheMonitor() > 0; }, LongWaitMs, 50))
        << agent().log().toStdString();
    // That first check reads a store of no route and suggests turning routing
    // off; its finding is stored before the schema changes, so that what is
    // counted below is what the view's reads suggest. The suggestion is one
    // row whatever the number of checks that make it.
    ASSERT_TRUE(TestWait::waitUntil([&] { return suggestions() > 0; }, LongWaitMs, 50))
        << agent().log().toStdString();
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(monitorDb).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, gid_t(node.web().gid));
    EXPECT_EQ(info.st_mode & 0777, mode_t(0660));

    // What that group may do to the file: the routed requests' table becomes
    // a view that never ends.
    QString error;
    for (const char* statement :
         {"DROP TABLE request_components",
          "CREATE VIEW request_components AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
          "x AS cluster_issue_id FROM c"})
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(monitorDb, QLatin1String(statement), &error))
            << error.toStdString();
    const int before = readsOfTheMonitor();
    const int suggested = suggestions();
    ASSERT_TRUE(TestWait::waitUntil([&] { return readsOfTheMonitor() > before; }, LongWaitMs, 20))
        << agent().log().toStdString();
    const QString rules = node.path(QStringLiteral("etc/pagecache_rules.xml"));
    ::unlink(QFile::encodeName(rules).constData());
    const qint64 task = node.gui().insertTask(0, 26);
    ASSERT_GT(task, 0) << node.gui().error().toStdString();
    EXPECT_TRUE(TestWait::waitUntil(
        [&] { return agent().log().contains(QLatin1String("Route information could not be read")); }, ReadWaitMs,
        50))
        << agent().log().toStdString();
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            return node.gui().value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1")
                                        .arg(task)) == QLatin1String("0") &&
                   QFileInfo::exists(rules);
        },
        TaskWaitMs, 50))
        << "the GUI's task was not carried out in its usual time:\n" << agent().log().toStdString();
    ASSERT_TRUE(agent().running()) << agent().log().toStdString();

    // One line says why; nothing more is suggested, no route ERROR.
    const QStringList told = linesWith(QStringLiteral("which the web server's user may write, is not read"));
    ASSERT_EQ(told.size(), 1) << agent().log().toStdString();
    EXPECT_TRUE(told.first().contains(QStringLiteral("The database %1, which the web server's user may write, is not "
                                                     "read, and counts as unreadable until that changes: stopped "
                                                     "after 4 s, the reader's limit")
                                          .arg(installedDb)))
        << told.first().toStdString();
    EXPECT_TRUE(linesWith(QStringLiteral("ERROR")).filter(QStringLiteral("route")).isEmpty())
        << agent().log().toStdString();
    EXPECT_EQ(suggestions(), suggested);

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(agent().terminate(), 0) << agent().log().toStdString();
    EXPECT_LT(clock.elapsed(), StopWaitMs);

    // Started again, stopped while its first check reads the view.
    startAgent();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(TestWait::waitUntil([&] { return readsOfTheMonitor() > 0; }, LongWaitMs, 20))
        << agent().log().toStdString();
    clock.restart();
    EXPECT_EQ(agent().terminate(), 0) << agent().log().toStdString();
    EXPECT_LT(clock.elapsed(), StopWaitMs);
}
