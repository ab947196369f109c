// Two nodes of a cluster share one job database on the private MariaDB
// server: each installed node runs its own taskd through its control script,
// a PHP application submits jobs to both, every job runs exactly once, and
// the jobs of a node killed in the middle of its work are taken over by the
// other once the node has been silent for the recovery window.
#include "JobNode.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

class JobClusterRoad : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char arg0[] = "jobclusterroad";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("installer"));
            db.setHostName(server.host());
            db.setPort(server.port());
            db.setUserName(server.user());
            db.setPassword(server.password());
            db.setDatabaseName(server.database());
            ASSERT_TRUE(db.open());
            QString error;
            ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql")), &error))
                << error.toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("installer"));
        // The jobs of both nodes note their runs in one file the web
        // server's user can write.
        ASSERT_TRUE(shared.isValid());
        ::chmod(QFile::encodeName(shared.path()).constData(), 01777);
        // Heartbeats each second; a node silent for 8 s is given up (room
        // for a heartbeat that comes late on a loaded machine) where the test
        // is about that, else after a minute: a live node given up has its
        // running jobs run again by the other, by design.
        const bool recovery =
            QByteArray(::testing::UnitTest::GetInstance()->current_test_info()->name()).contains("Recovered");
        for (JobNode* node : {&first, &second}) {
            ASSERT_TRUE(node->isValid()) << node->error().toStdString();
            node->useCluster(server);
            node->setTaskd({{"daemon.log_verbosity_level", "3"},
                            {"max_http_jobs", "40"},
                            {"max_http_jobs_for_entire_cluster", "0"},
                            {"status_check_interval", "1"},
                            {"jobs_recovery_timeout", recovery ? "8" : "60"}});
        }
        ASSERT_TRUE(first.exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs = 1000, http_job_retry_count = 0")));
        QString output;
        ASSERT_EQ(first.control(QStringLiteral("start"), &output), 0) << output.toStdString() << first.log().toStdString();
        ASSERT_EQ(second.control(QStringLiteral("start"), &output), 0) << output.toStdString() << second.log().toStdString();
    }

    /// Submits `count` shell jobs through the node, each noting "<prefix><n>"
    /// in the started file at once and in the runs file after `pause`
    /// seconds; their ids.
    QList<int> submit(JobNode& node, const QString& prefix, int from, int count, const char* pause)
    {
        QList<QJsonArray> calls;
        for (int i = from; i < from + count; ++i)
            calls.append(QJsonArray{"createCliJob",
                                    QStringLiteral("/bin/sh -c \"echo %2%3 >> %5; sleep %1; echo %2%3 >> %4\"")
                                        .arg(QLatin1String(pause), prefix)
                                        .arg(i)
                                        .arg(runsFile(), startedFile())});
        QString failure;
        const QJsonArray ids = node.client(calls, &failure);
        EXPECT_EQ(ids.size(), count) << failure.toStdString() << "\n" << node.log().right(6000).toStdString();
        QList<int> result;
        for (const QJsonValue& id : ids)
            result << id.toInt();
        return result;
    }
    QString runsFile() const { return QDir(shared.path()).filePath(QStringLiteral("runs")); }
    QString startedFile() const { return QDir(shared.path()).filePath(QStringLiteral("started")); }
    QStringList runs(const QString& name = QString()) const
    {
        QFile file(name.isEmpty() ? runsFile() : name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                              : QStringList();
    }
    int count(const QString& where) const
    {
        return first.rows(QStringLiteral("SELECT count(*) AS n FROM jobqueue_job WHERE ") + where)
            .value(0)
            .value(QStringLiteral("n"))
            .toInt();
    }

    TestMariaDb server; // outlives the daemons' connections
    QTemporaryDir shared;
    JobNode first{1};
    JobNode second{2};
};

TEST_F(JobClusterRoad, TwoNodesShareAThousandJobsAndEachRunsOnce)
{
    const QList<int> ids = submit(first, QStringLiteral("a"), 0, 500, "0") + submit(second, QStringLiteral("a"), 500, 500, "0");
    ASSERT_EQ(ids.size(), 1000);
    ASSERT_TRUE(TransportTest::waitUntil([&] { return count(QStringLiteral("status = 3")) == 1000; }, 3 * LongWaitMs))
        << count(QStringLiteral("status = 3")) << " ended\n" << first.log().right(3000).toStdString();
    QStringList seen = runs();
    const QString givenUp = QStringLiteral("hasn't reported since");
    EXPECT_EQ(seen.size(), 1000) << "a node given up: "
                                 << (first.log().contains(givenUp) || second.log().contains(givenUp));
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()).size(), 1000);
    // Both nodes took part.
    EXPECT_GT(count(QStringLiteral("node_id = 1")), 0);
    EXPECT_GT(count(QStringLiteral("node_id = 2")), 0);
    EXPECT_EQ(first.control(QStringLiteral("stop")), 0);
    EXPECT_EQ(second.control(QStringLiteral("stop")), 0);
}

TEST_F(JobClusterRoad, TheJobsOfAKilledNodeAreRecoveredByTheOther)
{
    const QList<int> ids = submit(first, QStringLiteral("k"), 0, 60, "5");
    ASSERT_EQ(ids.size(), 60);
    // The first node is in the middle of its share: every job it holds has
    // begun. (Not while it still starts processes: a child forked but not yet
    // running its program would keep the dead daemon's database connection,
    // and with it the cluster's lock, open.)
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] {
            const QStringList started = runs(startedFile());
            const QList<QVariantMap> held =
                first.rows(QStringLiteral("SELECT id FROM jobqueue_job WHERE status = 2 AND node_id = 1"));
            for (const QVariantMap& row : held)
                if (!started.contains(QStringLiteral("k%1").arg(ids.indexOf(row.value(QStringLiteral("id")).toInt()))))
                    return false;
            return !held.isEmpty();
        },
        LongWaitMs));
    const qint64 pid = first.pid();
    ASSERT_GT(pid, 0);
    const QString givenUp = QStringLiteral("JQ daemon at node 1 hasn't reported since");
    EXPECT_FALSE(second.log().contains(givenUp)) << "a live node was given up";
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(TransportTest::waitUntil([&] { return first.pid() == 0; }, LongWaitMs));
    // Jobs whose work was done but whose end the node had not stored yet run
    // again (nothing can tell them from jobs cut short); nothing else may.
    const QStringList doneAtKill = runs();
    QList<int> orphaned;
    for (const QVariantMap& row : first.rows(QStringLiteral("SELECT id FROM jobqueue_job WHERE status = 2 AND node_id = 1")))
        orphaned << row.value(QStringLiteral("id")).toInt();
    ASSERT_FALSE(orphaned.isEmpty());

    // The other node gives the silent one up and runs its jobs.
    EXPECT_TRUE(second.waitForLog(givenUp)) << second.log().right(3000).toStdString();
    ASSERT_TRUE(TransportTest::waitUntil([&] { return count(QStringLiteral("status = 3")) == 60; }, 3 * LongWaitMs))
        << count(QStringLiteral("status = 3")) << " ended\n" << second.log().right(3000).toStdString();
    for (int id : orphaned)
        EXPECT_EQ(first.job(id).value(QStringLiteral("node_id")).toInt(), 2) << id;
    // Every job ran to its end once: what the dead node had begun died with
    // it, and none is left to it.
    const QStringList seen = runs();
    QStringList twice;
    QStringList missing;
    for (int i = 0; i < 60; ++i) {
        const QString label = QStringLiteral("k%1").arg(i);
        const int n = seen.count(label);
        const bool unstoredEnd = n == 2 && doneAtKill.contains(label) && orphaned.contains(ids.at(i));
        if (n > 1 && !unstoredEnd)
            twice << QStringLiteral("k%1 (job %2)").arg(i).arg(ids.at(i));
        if (n == 0)
            missing << QStringLiteral("k%1").arg(i);
    }
    EXPECT_TRUE(twice.isEmpty()) << "ran twice: " << twice.join(QLatin1Char(' ')).toStdString()
                                 << "; the killed node's: " << orphaned.size();
    EXPECT_TRUE(missing.isEmpty()) << "never ran: " << missing.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(count(QStringLiteral("node_id = 1 AND status <> 3")), 0);
    EXPECT_EQ(second.control(QStringLiteral("stop")), 0);
}
} // namespace
