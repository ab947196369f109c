// Root's node agent beside an event daemon of the web server's user, the
// route check due every couple of seconds, routing on: what that user can
// put in its store (a view that never ends, a table whose count would take
// minutes, a corrupt page, a FIFO at the database, a shared-memory file it
// shrinks under the readers again and again) costs the agent one read of at
// most the store reader's limit, a line that says why, and no suggestion:
// the GUI's task written as the check starts is carried out in its usual
// time, the agent lives on and stops at once when asked. A readable store of
// no routes still suggests turning routing off.
#include "DaemonUsersNode.h"
#include "MonitorRouteStore.h"
#include "OtherUserSqliteWriter.h"
#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
// The store reader's limit, and what a loaded machine may add to it.
const int ReadWaitMs = 5000 + 2000;
// A task the GUI writes is claimed within a second; the check in progress
// may hold it up to the reader's limit.
const int TaskWaitMs = 15000;

using MonitorRouteStore::routes;
using MonitorRouteStore::tables;

/// The node with the event daemon of the web server's user running on its
/// store, and an agent started anew for each case.
class StoreReaderRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the event daemon runs as the web server's user beside a root agent";
        ASSERT_TRUE(node.ready());
        // About two seconds.
        node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                           {{"kovo.route_suggest_interval", "0.00002"}, {"kovo.enable_route", "1"}});
        ASSERT_TRUE(node.rootStarts({QStringLiteral("eventd")}));
        ASSERT_TRUE(QFileInfo(store).isDir());
    }
    /// The store's database made anew by that user.
    void makeStore(const QStringList& statements)
    {
        removeStore();
        OtherUserSqliteWriter writer(monitorDb, statements);
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    void removeStore()
    {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink(QFile::encodeName(monitorDb + QLatin1String(suffix)).constData());
    }

    /// The agent started with a fresh log; the log once it is up.
    void startAgent()
    {
        TestFiles::write(node.path(QStringLiteral("var/log/nca.log")), QByteArray());
        ASSERT_TRUE(node.startAgent());
    }
    NodeAgent& agent() { return node.agent(); }
    QStringList linesWith(const QString& text) { return agent().log().split(QLatin1Char('\n')).filter(text); }
    int suggestions() const
    {
        return node.gui()
            .value(QStringLiteral("SELECT count(*) FROM NCA_NOTIFICATIONS WHERE TYPE IN (55, 56)"))
            .toInt();
    }
    QString notRead(const QString& reason) const
    {
        return QStringLiteral("The database %1 of another user's store is not read, and counts as unreadable until "
                              "that changes: %2")
            .arg(monitorDb, reason);
    }

    /// The route check reads the store, with the GUI's task written as it
    /// starts: the check ends within the reader's limit, the task is carried
    /// out in its usual time, the agent lives and stops at once. Empty, or
    /// the first that failed.
    std::string checkBesideATask()
    {
        const QString reading =
            QStringLiteral("Reading %1 with the store reader: another user may write it").arg(monitorDb);
        if (!TestWait::waitUntil([&] { return agent().log().contains(reading); }, LongWaitMs, 50))
            return "no route check read the store:\n" + agent().log().toStdString();
        QElapsedTimer clock;
        clock.start();
        const QString rules = node.path(QStringLiteral("etc/pagecache_rules.xml"));
        ::unlink(QFile::encodeName(rules).constData());
        const qint64 task = node.gui().insertTask(0, 26);
        if (task <= 0)
            return node.gui().error().toStdString();
        if (!TestWait::waitUntil(
                [&] {
                    return agent().log().contains(QLatin1String("Route information could not be read")) ||
                           agent().log().contains(QLatin1String("Route information was"));
                },
                ReadWaitMs, 50))
            return "the check did not end within the reader's limit:\n" + agent().log().toStdString();
        if (!TestWait::waitUntil(
                [&] {
                    return node.gui().value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = "
                                                           "%1")
                                                .arg(task)) == QLatin1String("0") &&
                           QFileInfo::exists(rules);
                },
                TaskWaitMs, 50))
            return "the GUI's task was not carried out in " + std::to_string(TaskWaitMs) + " ms:\n" +
                   agent().log().toStdString();
        if (!agent().running())
            return "the agent ended:\n" + agent().log().toStdString();
        clock.restart();
        if (agent().terminate() != 0 || clock.elapsed() > 10000)
            return "the agent did not stop at once when asked:\n" + agent().log().toStdString();
        return std::string();
    }

    DaemonUsersNode node{DaemonUsersNode::Agent | DaemonUsersNode::Declared};
    const QString store = node.path(QStringLiteral("var/db/eventd"));
    const QString monitorDb = node.installedPath(QStringLiteral("var/db/eventd/monitor.db"));
};
} // namespace

TEST_F(StoreReaderRoad, WhatTheStoresUserPutsInItCostsOneReadOfTheLimitAndALineAndSuggestsNothing)
{
    const auto corruptPage = [&] {
        QFile file(monitorDb);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(4096));
        ASSERT_EQ(file.write(QByteArray(16, '\xff')), 16);
    };
    const QByteArray native = QFile::encodeName(monitorDb);
    const struct
    {
        const char* what;
        std::function<void()> make;
        QString reason;
    } cases[] = {
        {"a view that never ends",
         [&] {
             makeStore(tables() + QStringList{QStringLiteral("ALTER TABLE events RENAME TO kept"),
                                              QStringLiteral("CREATE VIEW events AS WITH RECURSIVE c(x) AS (SELECT 1 "
                                                             "UNION ALL SELECT x + 1 FROM c) SELECT x AS "
                                                             "cluster_issue_id, x AS last_timestamp FROM c")});
         },
         QStringLiteral("stopped after 4 s, the reader's limit")},
        // Twenty thousand requests of one issue seen twenty thousand times.
        {"a table of four hundred million rows to count", [&] { makeStore(tables() + routes(20000, 1)); },
         QStringLiteral("stopped after 4 s, the reader's limit")},
        {"a corrupt page",
         [&] {
             makeStore(tables() + routes(5));
             corruptPage();
         },
         QStringLiteral("database disk image is malformed")},
        {"a FIFO at the database",
         [&] {
             makeStore(tables());
             ASSERT_EQ(::unlink(native.constData()), 0);
             ASSERT_EQ(::mkfifo(native.constData(), 0660), 0);
             ASSERT_EQ(::lchown(native.constData(), uid_t(node.web().uid), gid_t(node.web().gid)), 0);
         },
         monitorDb + QStringLiteral(" is a FIFO, not a plain file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        if (HasFatalFailure())
            return;
        startAgent();
        const std::string failure = checkBesideATask();
        EXPECT_TRUE(failure.empty()) << failure;
        // One line says why; nothing is suggested.
        const QStringList told = linesWith(QStringLiteral("of another user's store is not read"));
        EXPECT_EQ(told.size(), 1) << agent().log().toStdString();
        EXPECT_TRUE(told.value(0).contains(notRead(c.reason))) << agent().log().toStdString();
        EXPECT_TRUE(linesWith(QStringLiteral("ERROR")).filter(QStringLiteral("route")).isEmpty())
            << agent().log().toStdString();
        EXPECT_EQ(suggestions(), 0);
    }
}

// The store in WAL mode, held open by that user's process, which shrinks the
// shared-memory file to nothing again and again: reads of it die (SIGBUS) or
// fail, or count its routes; the agent is none the worse.
TEST_F(StoreReaderRoad, ASharedMemoryFileShrunkUnderTheReadsCostsTheReaderAtWorst)
{
    removeStore();
    MonitorRouteStore::SharedMemoryShrinker shrinker(monitorDb, tables() + routes(3));
    ASSERT_TRUE(shrinker.ready());
    startAgent();
    const std::string failure = checkBesideATask();
    shrinker.stop();
    EXPECT_TRUE(failure.empty()) << failure;
    // A check that read the store found its routes; one that could not said
    // why once.
    const QStringList told = linesWith(QStringLiteral("of another user's store is not read"));
    EXPECT_LE(told.size(), 1) << agent().log().toStdString();
    EXPECT_EQ(told.isEmpty(), linesWith(QStringLiteral("Route information could not be read")).isEmpty())
        << agent().log().toStdString();
    EXPECT_EQ(suggestions(), 0);
}

TEST_F(StoreReaderRoad, AReadableStoreOfNoRouteStillSuggestsTurningRoutingOff)
{
    makeStore(tables());
    startAgent();
    const std::string failure = checkBesideATask();
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(linesWith(QStringLiteral("of another user's store is not read")).isEmpty())
        << agent().log().toStdString();
    EXPECT_EQ(node.gui().value(QStringLiteral("SELECT EXTRA_DATA FROM NCA_NOTIFICATIONS WHERE TYPE = 55")),
              QStringLiteral("It is recommended to turn routing off or add a routing extension to your Kovo Server"));
}
