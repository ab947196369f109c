// Two taskd programs of one cluster on the private MariaDB server: every job
// is started by exactly one of them.
#include "TaskdProcess.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtSql/QSqlError>

#include <atomic>
#include <thread>

using namespace TaskdTest;

namespace
{
QSqlDatabase open(const TestMariaDb& server, const QString& name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setHostName(server.host());
    db.setPort(server.port());
    db.setUserName(server.user());
    db.setPassword(server.password());
    db.setDatabaseName(server.database());
    EXPECT_TRUE(db.open());
    return db;
}

/// The directives of a daemon of node `node` on the server's schema.
QMap<QByteArray, QByteArray> clusterDirectives(const TestMariaDb& server, int node)
{
    return QMap<QByteArray, QByteArray>{{"database.type", "MYSQL"},
                                        {"database.host_name", server.host().toUtf8()},
                                        {"database.port", QByteArray::number(server.port())},
                                        {"database.user", server.user().toUtf8()},
                                        {"database.password", server.password().toUtf8()},
                                        {"database.name", server.database().toUtf8()},
                                        {"node_id", QByteArray::number(node)},
                                        {"max_http_jobs", "40"},
                                        {"idle_timeout", "1"},
                                        {"max_http_jobs_for_entire_cluster", "0"}};
}

QList<qint64> readyJobs(const QString& log)
{
    QList<qint64> ids;
    static const QRegularExpression line(QStringLiteral("Job (\\d+) \\( \\S+ \\) is ready to start"));
    auto it = line.globalMatch(log);
    while (it.hasNext())
        ids << it.next().captured(1).toLongLong();
    return ids;
}
} // namespace

TEST(TaskdClusterTest, TwoDaemonsNeverStartTheSameJob)
{
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    {
        QSqlDatabase admin = open(server, QStringLiteral("cluster_admin"));
        QString error;
        ASSERT_TRUE(TestSqlScript::run(admin, TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql")), &error))
            << error.toStdString();
        QSqlQuery q(admin);
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs=1000")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cluster_admin"));

    TaskdProcess first(clusterDirectives(server, 1));
    TaskdProcess second(clusterDirectives(server, 2));

    // The executors are not there yet: what a daemon starts stays running, so
    // the test ends jobs itself, as finished jobs would.
    std::atomic<bool> done{false};
    std::thread finisher([&] {
        {
            QSqlDatabase db = open(server, QStringLiteral("cluster_finisher"));
            QSqlQuery q(db);
            while (!done) {
                q.exec(QStringLiteral("UPDATE jobqueue_job SET status=4 WHERE status=2"));
                ::usleep(20000);
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("cluster_finisher"));
    });
    QProcess* a = first.startReady();
    QProcess* b = second.startReady();
    {
        // 1000 command-line jobs, made pending once both daemons run, so
        // that neither gets them all while the other is still starting.
        QSqlDatabase admin = open(server, QStringLiteral("cluster_jobs"));
        QSqlQuery q(admin);
        QStringList values;
        for (int i = 0; i < 1000; ++i)
            values << QStringLiteral("(3, 0, 2, 'j', '/bin/true', 1, NOW())");
        EXPECT_TRUE(q.exec(QStringLiteral("INSERT INTO jobqueue_job (type, status, priority, name, script, queue_id, "
                                          "creation_time) VALUES ")
                           + values.join(QLatin1Char(','))))
            << q.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cluster_jobs"));
    // The count of started jobs only grows: checked now and then, so that
    // reading both logs does not take the machine from the daemons.
    const bool allStarted = waitUntil(
        [&] {
            ::usleep(50000);
            return readyJobs(first.log()).size() + readyJobs(second.log()).size() >= 1000;
        },
        300000);
    // A duplicate start would be in the logs by the time both have stopped.
    EXPECT_EQ(TaskdProcess::stop(a, SIGTERM), 0);
    EXPECT_EQ(TaskdProcess::stop(b, SIGTERM), 0);
    done = true;
    finisher.join();

    const QList<qint64> byFirst = readyJobs(first.log());
    const QList<qint64> bySecond = readyJobs(second.log());
    EXPECT_TRUE(allStarted) << byFirst.size() << " + " << bySecond.size();
    QSet<qint64> seen;
    int twice = 0;
    for (qint64 id : byFirst + bySecond)
        if (seen.contains(id))
            ++twice;
        else
            seen.insert(id);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(seen.size(), 1000);
    // Both took part.
    EXPECT_GT(byFirst.size(), 0);
    EXPECT_GT(bySecond.size(), 0);
}

// A cluster schema the installer never filled: the start fails, the shutdown
// runs in full and the process ends with its failure code, not by a signal.
TEST(TaskdClusterTest, ADaemonOnASchemaWithoutItsTablesEndsWithItsFailureCode)
{
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    TaskdProcess daemon(clusterDirectives(server, 1));
    QProcess* process = daemon.start({QStringLiteral("-e"), QStringLiteral("-f"), daemon.ini()});
    ASSERT_TRUE(process->waitForFinished(LongWaitMs)) << daemon.log().toStdString();
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << daemon.log().toStdString();
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("ERROR] Unable to start Job Queue Daemon: ")))
        << daemon.log().toStdString();
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("Job Queue terminated")));
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("Job Queue daemon started at pid")));
}
