// The scheduler on a real job database (SQLite in a fresh installation tree,
// or a schema of the private MariaDB server): which jobs a round starts, the
// release of scheduled jobs, the cluster heartbeat and the message centre.
#include "JqBackend.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqJobExecutor.h"
#include "JqLog.h"
#include "JqQtScheduler.h"
#include "JqScheduler.h"
#include "KDbConnection.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestWait.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

// GoogleTest finds this by the namespace of QString, which is the global one, so it has to stand
// outside the unnamed namespace. It makes failed comparisons show readable text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace
{
/// Takes the jobs a round hands over and remembers their order.
class RecordingExecutor : public JqJobExecutor
{
public:
    // Returning true reports the job as taken. Nothing runs it, so its row stays in the started
    // state until a test changes it. A null backend is recorded as an empty URL.
    bool startHttpJob(const JqJob& job, JqBackend* backend) override
    {
        started.append(job.id);
        backends.append(backend ? backend->url : QByteArray());
        return true;
    }
    void startHttpsJob(const JqJob& job) override { started.append(job.id); }
    void startCliJob(const JqJob& job) override { started.append(job.id); }
    // All three kinds of job share this list, so it shows the order across types; the list of
    // back-ends grows with HTTP jobs only.
    QList<qint64> started;
    QList<QByteArray> backends;
};

// Configuration, database layer and scheduler are reached through static state that outlives a
// test, so SetUp and TearDown put it back each time. A test first calls start() with its
// directives. It wraps the call in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT inside start()
// leaves only that function.
class JqSchedulerRoundTest : public ::testing::Test
{
protected:
#ifdef KOVO_STORAGE_MARIADB
    static constexpr bool isMySql = true;
#else
    static constexpr bool isMySql = false;
#endif

    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so both have to outlive this
        // function. The application is made once and stays for the rest of the process.
        static int argc = 1;
        static char arg0[] = "jqscheduler";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        // The descriptors have to be in place before start() initialises the configuration.
        JqConfig::_DD = install.readFile(QStringLiteral("share/descriptors/taskd.xml"));
        JqConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
        JqJobExecutor::setInstance(&executor);
        JqScheduler::resetRoundState();
    }

    void TearDown() override
    {
        // The executor is a member of the fixture and is about to be destroyed, so the static
        // pointer to it goes first. The database is closed while the installation tree still
        // exists, and JqDb is given a null configuration before the real one is destroyed.
        JqJobExecutor::setInstance(nullptr);
        JqDb::close();
        JqDb::reloadConfig(nullptr);
        JqConfig::destroyInstance();
    }

    /// Starts the configuration, the store and the scheduler with the given
    /// directives (short names).
    void start(const QByteArray& directives = QByteArray())
    {
        QByteArray lines = "kovo_jobqueue.daemon.log_verbosity_level=1\n";
        if (isMySql) {
            // Held by the fixture, so the server is still running when TearDown closes the
            // connection to it.
            server.reset(new TestMariaDb);
            ASSERT_TRUE(server->isAvailable()) << "the MariaDb fixture did not start";
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("round_admin"));
            db.setHostName(server->host());
            db.setPort(server->port());
            db.setUserName(server->user());
            db.setPassword(server->password());
            db.setDatabaseName(server->database());
            ASSERT_TRUE(db.open());
            QString error;
            ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql")),
                                           &error))
                << error.toStdString();
            db.close();
            // Qt warns that a connection is still in use if a handle to it exists when it is
            // removed, so this one is emptied first.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("round_admin"));
            lines += "kovo_jobqueue.database.type=MYSQL\nkovo_jobqueue.database.host_name=" + server->host().toUtf8()
                + "\nkovo_jobqueue.database.port=" + QByteArray::number(server->port())
                + "\nkovo_jobqueue.database.user=" + server->user().toUtf8()
                + "\nkovo_jobqueue.database.password=" + server->password().toUtf8()
                + "\nkovo_jobqueue.database.name=" + server->database().toUtf8() + "\n";
        }
        // Adds the common prefix, so "max_http_jobs=6" becomes "kovo_jobqueue.max_http_jobs=6".
        for (const QByteArray& line : directives.split('\n'))
            if (!line.isEmpty())
                lines += "kovo_jobqueue." + line + "\n";
        const QString ini = QStringLiteral("etc/taskd.ini");
        // The lines go to the end of the file because the last value given for a directive counts;
        // the reload test depends on this too.
        install.writeFile(ini, install.readFile(ini) + lines);
        JqConfig* config = JqConfig::instance();
        config->setLogToStderr(true);
        config->init(install.path(ini));
        // The order matters: the store needs the loaded configuration, and the queue cache is
        // filled from the open store before the scheduler is initialised.
        ASSERT_TRUE(JqDb::init(config));
        JqDb::doUpdateQueueCache(JqDb::getDbConnection(), true);
        JqScheduler::init(config);
    }

    static bool exec(const QString& statement)
    {
        QSqlQuery q(JqDb::getDbConnection()->getDatabase());
        const bool ok = q.exec(statement);
        // A failed statement is reported but does not stop the test, so callers may ignore the
        // result.
        EXPECT_TRUE(ok) << statement.toStdString();
        return ok;
    }
    static QList<QStringList> rows(const QString& select)
    {
        return TestSqlScript::rows(JqDb::getDbConnection()->getDatabase(), select);
    }
    static QString value(const QString& select)
    {
        const QList<QStringList> all = rows(select);
        // No row gives an empty text, which differs from every status the tests expect.
        return all.isEmpty() ? QString() : all.first().value(0);
    }

    static qint64 queue(const char* name, int priority, int maxJobs, float maxWait = 1000)
    {
        JqQueueInfo info;
        info.name = QString::fromLatin1(name);
        info.queue_priority = priority;
        info.max_http_jobs = maxJobs;
        info.max_wait_time = maxWait;
        info.http_job_timeout = 30;
        info.cli_job_timeout = 60;
        const qint64 id = JqDb::createQueue(info);
        // A new row is not in the cache yet; without this refresh the next round could work with
        // the old set of queues.
        JqDb::doUpdateQueueCache(JqDb::getDbConnection(), true);
        return id;
    }

    static qint64 job(const char* queueName, JqJob::Type type = JqJob::TYPE_CLI, JqJob::Status status = JqJob::STATUS_PENDING,
                      qint64 scheduleTime = 0, const QByteArray& schedule = QByteArray(), long rule = 0)
    {
        // The path for the web types is relative, so an HTTP job made here needs a back-end to
        // supply the host. The queue has to exist already, as its id is looked up by name below.
        const QByteArray script = type == JqJob::TYPE_CLI ? QByteArray("/bin/true") : QByteArray("/job.php");
        return JqDb::createJob(type, script, QByteArray(), JqJob::PRIORITY_NORMAL, status, QByteArray("j"), 0, false, 0,
                               rule, scheduleTime, schedule, QByteArray(), 0, QString::fromLatin1(queueName),
                               JqDb::getQueueId(JqDb::getDbConnection(), QString::fromLatin1(queueName)), QString(), 0);
    }

    /// A scheduling rule row with the given id and text.
    static void rule(int id, const char* text)
    {
        // The id is what job() takes as its last argument. The text goes into the statement as it
        // is, so it must not contain a single quote.
        exec(QStringLiteral("INSERT INTO jobqueue_schedule (id, schedule) VALUES (%1, '%2')").arg(id).arg(QLatin1String(text)));
    }

    // The number comes back as text. In these tests 0 is pending, 2 started, 9 scheduled and 10
    // suspended.
    static QString status(qint64 id) { return value(QStringLiteral("SELECT status FROM jobqueue_job WHERE id=%1").arg(id)); }

    /// Makes a job look created `seconds` ago.
    static void age(qint64 id, int seconds)
    {
        // Counts back from the database's clock, not this process's, since the two may differ when
        // the database is a server.
        const QString then = JqDb::getTime().addSecs(-seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        exec(QStringLiteral("UPDATE jobqueue_job SET creation_time='%1' WHERE id=%2").arg(then).arg(id));
    }

    TestInstallation install;
    std::unique_ptr<TestMariaDb> server;
    RecordingExecutor executor;
};
} // namespace

TEST_F(JqSchedulerRoundTest, ARoundStartsStarvingJobsFirstThenQueuesByPriorityWithinTheLimits)
{
    ASSERT_NO_FATAL_FAILURE(start("max_http_jobs=6"));
    // Only this queue has a short waiting limit, 5 seconds against 1000 for the others, so it
    // alone can have a starving job here.
    queue("low", 1, 10, 5);
    queue("high", 5, 2);
    queue("mid", 3, 10);
    QList<qint64> low, high, mid;
    // The jobs of the three queues are created in turn, so their ids do not follow the queue
    // priorities and creation order alone could not give the expected result.
    for (int i = 0; i < 4; ++i) {
        low << job("low");
        high << job("high");
        mid << job("mid");
    }
    age(low[2], 3600); // pending far longer than its queue's 5 seconds

    // The result says that the round started something, not how many: it is 1 although six jobs
    // are handed over.
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    // 6 allowed: the starving job, then high's own limit of 2, then mid takes the rest.
    EXPECT_EQ(executor.started, (QList<qint64>{low[2], high[0], high[1], mid[0], mid[1], mid[2]}));
    for (qint64 id : executor.started)
        EXPECT_EQ(status(id), QStringLiteral("2")) << id;
    EXPECT_EQ(status(low[0]), QStringLiteral("0"));
    EXPECT_EQ(status(mid[3]), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE status=2")), QStringLiteral("6"));

    // All six slots are taken in the cluster: the next round starts nothing and idles.
    executor.started.clear();
    // The executor only records jobs, so the six rows still have status 2 and fill the limit of 6.
    EXPECT_EQ(JqScheduler::startNextJob(), 0);
    EXPECT_TRUE(executor.started.isEmpty());
    EXPECT_TRUE(JqScheduler::_idle);

    // Two end: high is still full, so both slots go to mid and low, in priority order.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=4 WHERE id IN (%1,%2)").arg(mid[0]).arg(mid[1]));
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    // Four jobs still run, which leaves two slots. Queue high has both of its 2 jobs running, mid
    // has one job left, and low gives its oldest pending one.
    EXPECT_EQ(executor.started, (QList<qint64>{mid[3], low[0]}));
}

TEST_F(JqSchedulerRoundTest, PerServerLimitCountsOnlyThisNodesJobsAndEachQueueItsWholeDatabase)
{
    // With the cluster-wide setting at 0, the limit of 10 applies to each server by itself.
    ASSERT_NO_FATAL_FAILURE(start("max_http_jobs=10\nmax_http_jobs_for_entire_cluster=0"));
    queue("a", 2, 5);
    QList<qint64> a;
    for (int i = 0; i < 12; ++i)
        a << job("a");
    // 3 of queue a run on another node: this server's allowance is untouched,
    // but the queue's own limit of 5 counts them.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=2, node_id=9 WHERE id IN (%1,%2,%3)").arg(a[0]).arg(a[1]).arg(a[2]));
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    // The queue allows 5 and 3 already run elsewhere, so two start although this server has 10
    // free slots.
    EXPECT_EQ(executor.started, (QList<qint64>{a[3], a[4]}));

    // Nothing with no execution queue given.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=4 WHERE status=2"));
    executor.started.clear();
    // The next instance() call builds a new configuration, which reads the changed file; the store
    // and the scheduler stay as they are.
    JqConfig::instance()->destroyInstance();
    const QString ini = QStringLiteral("etc/taskd.ini");
    install.writeFile(ini, install.readFile(ini) + "kovo_jobqueue.execution_queues=,,\n");
    JqConfig::instance()->init(install.path(ini));
    // Seven jobs are still pending and no slot is taken, so the 0 can only come from the list of
    // queues. It holds nothing but separators and names no queue.
    EXPECT_EQ(JqScheduler::startNextJob(), 0);
    EXPECT_TRUE(executor.started.isEmpty());
}

TEST_F(JqSchedulerRoundTest, RelativeUrlJobsGoToTheLeastBusyBackendAndUnknownTypesFail)
{
    ASSERT_NO_FATAL_FAILURE(start("back_end_server=http://127.0.0.1:8081, http://127.0.0.1:8082"));
    // The space after the comma in the directive does not spoil the second URL.
    ASSERT_EQ(JqScheduler::_backends.size(), 2);
    // The counters are set by hand to make the choice certain: the second back-end has 1 job
    // against 2 and is taken, which raises it to 2.
    JqScheduler::_backends[0]->running = 2;
    JqScheduler::_backends[1]->running = 1;
    const qint64 first = job("default", JqJob::TYPE_HTTP);
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    ASSERT_EQ(executor.backends.size(), 1);
    EXPECT_EQ(executor.backends[0], QByteArray("http://127.0.0.1:8082"));
    // The back-end stays linked to the job's id after the round has handed the job over.
    EXPECT_EQ(JqScheduler::findBackendByJobId(first), JqScheduler::_backends[1]);
    EXPECT_EQ(JqScheduler::_backends[1]->running, 2);

    // Every back-end disabled: the job cannot start, and the jobs after it
    // are not left marked running. Without retries it fails at once.
    exec(QStringLiteral("UPDATE jobqueue_queue SET http_job_retry_count = 0"));
    // Disabled back-ends stay in the list, so the round has to look at the flag and not just at
    // whether the list is empty.
    for (JqBackend* backend : JqScheduler::_backends)
        backend->enabled = false;
    const qint64 second = job("default", JqJob::TYPE_HTTP);
    const qint64 third = job("default", JqJob::TYPE_HTTP);
    EXPECT_EQ(JqScheduler::startNextJob(), 0);
    EXPECT_EQ(status(second), QStringLiteral("11"));
    EXPECT_EQ(value(QStringLiteral("SELECT error FROM jobqueue_job WHERE id=%1").arg(second)),
              QStringLiteral("No backend available to execute job %1").arg(second));
    // The round may have picked this job together with the one that failed. Only the running state
    // is excluded, as a job left in it would hold a slot without being executed.
    EXPECT_NE(status(third), QStringLiteral("2"));

    // Ends the earlier jobs, so that the next round has only the bad one to deal with.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=4"));
    const qint64 bad = job("default");
    // Written by SQL because job() takes its type from the enum, which this number is meant to lie
    // outside.
    exec(QStringLiteral("UPDATE jobqueue_job SET type=7 WHERE id=%1").arg(bad));
    JqScheduler::startNextJob();
    EXPECT_EQ(status(bad), QStringLiteral("14"));
    EXPECT_EQ(value(QStringLiteral("SELECT error FROM jobqueue_job WHERE id=%1").arg(bad)), QStringLiteral("Bad Job type"));
}

TEST_F(JqSchedulerRoundTest, BackendUrlsAreCheckedAndAReloadKeepsTheirCounters)
{
    const struct
    {
        const char* url;
        const char* error;
    } bad[] = {{"ftp://127.0.0.1/", "invalid schema for url"},
               {"/just/a/path", "url is relative"},
               {"", "url is invalid"}};
    for (const auto& c : bad)
        EXPECT_EQ(thrownText([&] { JqBackend(c.url, 12); }), QString::fromLatin1(c.error)) << c.url;
    // A port in the URL wins; otherwise the scheme decides, 443 for https and 80 for http.
    EXPECT_EQ(JqBackend("https://127.0.0.1:8443/", 1).port, 8443);
    EXPECT_EQ(JqBackend("https://127.0.0.1/", 1).port, 443);
    EXPECT_EQ(JqBackend("http://127.0.0.1/", 1).port, 80);

    ASSERT_NO_FATAL_FAILURE(start("back_end_server=http://127.0.0.1:8081,http://127.0.0.1:8082\nmax_http_jobs=12"));
    // The address is kept to show that a reload goes on with the same object. A new one would
    // begin without the count of jobs already running.
    JqBackend* kept = JqScheduler::_backends[0];
    kept->running = 3;
    const QString ini = QStringLiteral("etc/taskd.ini");
    install.writeFile(ini, install.readFile(ini)
                               + "kovo_jobqueue.back_end_server=http://127.0.0.1:8081\nkovo_jobqueue.max_http_jobs=4\n");
    // The configuration has to be read again before the scheduler is told to take over its values.
    JqConfig::instance()->reload();
    JqScheduler::reloadConfig(JqConfig::instance());
    // A back-end missing from the new list is not removed but disabled, so the positions in the
    // list stay the same.
    ASSERT_EQ(JqScheduler::_backends.size(), 2);
    EXPECT_EQ(JqScheduler::_backends[0], kept);
    EXPECT_EQ(kept->running, 3);
    // The job limit of a kept back-end follows the directive, which went from 12 to 4.
    EXPECT_EQ(kept->jobLimit, 4);
    EXPECT_TRUE(kept->enabled);
    EXPECT_FALSE(JqScheduler::_backends[1]->enabled);
}

TEST_F(JqSchedulerRoundTest, DueScheduledJobsAreReleasedAndRulesGetTheirNextOccurrence)
{
    ASSERT_NO_FATAL_FAILURE(start());
    rule(42, "M 5");
    rule(43, "not a schedule");
    // Taken from the database's clock, because that is the one the scheduled times are meant to be
    // compared with.
    const qint64 now = JqDb::getTime().toSecsSinceEpoch();
    const qint64 ruled = job("default", JqJob::TYPE_CLI, JqJob::STATUS_SCHEDULED, now - 120, "M 5", 42);
    const qint64 single = job("default", JqJob::TYPE_CLI, JqJob::STATUS_SCHEDULED, now - 10);
    const qint64 later = job("default", JqJob::TYPE_CLI, JqJob::STATUS_SCHEDULED, now + 3600);
    const qint64 broken = job("default", JqJob::TYPE_CLI, JqJob::STATUS_SCHEDULED, now - 5, "not a schedule", 43);

    // The result stays at 10 or below although the nearest waiting jobs are 300 and 3600 seconds
    // away.
    EXPECT_LE(JqScheduler::runScheduledJobs(), 10);
    EXPECT_EQ(status(ruled), QStringLiteral("0"));
    EXPECT_EQ(status(single), QStringLiteral("0"));
    // A bad rule does not hold back the job that is already due; it only gets no successor.
    EXPECT_EQ(status(broken), QStringLiteral("0"));
    EXPECT_EQ(status(later), QStringLiteral("9"));
    // The rule has its next waiting job, 5 minutes from the release; the
    // single job and the rule whose text is bad get none.
    const QList<QStringList> next = rows(QStringLiteral(
        "SELECT schedule_id, status, options FROM jobqueue_job WHERE id > %1 ORDER BY id").arg(broken));
    // The broken job was created last, so each higher id belongs to a job made by the release
    // itself.
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0], (QStringList{"42", "9", "{\"validate_ssl\":0}"}));
    const qint64 nextId = value(QStringLiteral("SELECT MAX(id) FROM jobqueue_job")).toLongLong();
    JqJob made;
    JqDb::getJob(long(nextId), made);
    // Five minutes from the release is now + 300. Counted from the job's own time it would be now
    // - 120 + 300, that is now + 180. The tolerance covers the seconds the test itself takes.
    EXPECT_NEAR(double(made.scheduleTime.toSecsSinceEpoch()), double(now + 300), 5);

    // A second call finds nothing due.
    EXPECT_LE(JqScheduler::runScheduledJobs(), 10);
    EXPECT_EQ(status(nextId), QStringLiteral("9"));
}

TEST_F(JqSchedulerRoundTest, MissedRunsAreCaughtUpWhenCountedFromTheScheduleTime)
{
    // With this directive the next occurrence is counted from the job's scheduled time, so missed
    // ones fall due one after another.
    ASSERT_NO_FATAL_FAILURE(start("reschedule_missed_jobs=1"));
    rule(7, "H 1");
    const qint64 now = JqDb::getTime().toSecsSinceEpoch();
    // The hourly runs fall at now - 10770, - 7170 and - 3570 seconds, and the fourth at now + 30.
    // Without the extra 30 seconds the fourth would be due as well and the counts below would be
    // wrong.
    job("default", JqJob::TYPE_CLI, JqJob::STATUS_SCHEDULED, now - 3 * 3600 + 30, "H 1", 7);
    // A single call has to catch up on all the missed runs.
    JqScheduler::runScheduledJobs();
    // Three hours missed: three releases, one waiting job left for the next hour.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE schedule_id=7 AND status=0")), QStringLiteral("3"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE schedule_id=7 AND status=9")), QStringLiteral("1"));
}

#ifdef KOVO_STORAGE_MARIADB
// Heartbeats exist only in a cluster's database.
TEST_F(JqSchedulerRoundTest, ASilentNodesRunningJobsAreRecovered)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const qint64 running = job("default");
    const qint64 suspended = job("default");
    // Written by SQL so that the jobs belong to node 7, which is not running here.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=2, node_id=7 WHERE id=%1").arg(running));
    exec(QStringLiteral("UPDATE jobqueue_job SET status=10, node_id=7 WHERE id=%1").arg(suspended));
    const QDateTime dbNow = JqDb::getTime();
    // Node 7 was last heard from 61 seconds ago and counts as silent; node 8, at 30 seconds, does
    // not. Both times start from the database's clock.
    exec(QStringLiteral("INSERT INTO jobqueue_nodes_status (node_id, last_updated) VALUES (7, '%1'), (8, '%2')")
             .arg(dbNow.addSecs(-61).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
             .arg(dbNow.addSecs(-30).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));

    JqScheduler::checkClusterStatus();
    // Running and suspended jobs of the silent node both become pending again, so another node can
    // take them.
    EXPECT_EQ(status(running), QStringLiteral("0"));
    EXPECT_EQ(status(suspended), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_nodes_status WHERE node_id=7")), QStringLiteral("0"));
    // A node heard from recently keeps its row; this node writes its own.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_nodes_status WHERE node_id=8")), QStringLiteral("1"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_nodes_status WHERE node_id=%1")
                        .arg(JqConfig::instance()->nodeId())),
              QStringLiteral("1"));
}

#endif

TEST_F(JqSchedulerRoundTest, QueueRefreshSeesAChangedLimit)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The first call after the start already reports no change, so the scheduler's initialisation
    // has taken note of the queues.
    EXPECT_FALSE(JqScheduler::refreshQueues());
    EXPECT_FALSE(JqScheduler::refreshQueues());
    exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs=3 WHERE name='default'"));
    // The row was changed behind the cache's back, so the cache is loaded again before the
    // scheduler compares.
    JqDb::doUpdateQueueCache(JqDb::getDbConnection(), true);
    EXPECT_TRUE(JqScheduler::refreshQueues());
    // A change is reported once; after that the new limit is the one compared with.
    EXPECT_FALSE(JqScheduler::refreshQueues());
}

#ifndef KOVO_STORAGE_MARIADB
TEST_F(JqSchedulerRoundTest, HighConcurrencyWritesOneMessageCentreEntryAMinute)
{
    // Eight started jobs leave 4 of the 12 slots free, fewer than the margin of 5, which makes the
    // round a busy one.
    ASSERT_NO_FATAL_FAILURE(start("max_http_jobs=12\nhigh_concurrency_margin_allowed=5"));
    // The node agent's own database, a file apart from the job database.
    const QString ncaFile = install.path(QStringLiteral("var/db/nca.db"));
    QString error;
    // The test creates the tables itself, as start() sets up only the job database.
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaFile, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                               &error))
        << error.toStdString();
    for (int i = 0; i < 8; ++i)
        job("default");
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    ASSERT_EQ(executor.started.size(), 8);
    // Opens a connection of its own for each look and closes it again, so none stays open on the
    // file while the scheduler writes. The inner block ends the handle before the connection is
    // removed, and the rows are returned as plain texts.
    auto entries = [&] {
        QList<QStringList> found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("nca_check"));
            db.setDatabaseName(ncaFile);
            EXPECT_TRUE(db.open());
            found = TestSqlScript::rows(db, QStringLiteral("SELECT TYPE, REPEATS FROM NCA_NOTIFICATIONS"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("nca_check"));
        return found;
    };
    // Eight jobs in one round make a single entry, not one for each job.
    EXPECT_EQ(entries(), (QList<QStringList>{{"21", "0"}}));
    // Within the minute another busy round writes nothing.
    for (int i = 0; i < 8; ++i)
        job("default");
    // Frees the slots, so that the second round can start eight jobs again and is just as busy.
    exec(QStringLiteral("UPDATE jobqueue_job SET status=4 WHERE status=2"));
    EXPECT_EQ(JqScheduler::startNextJob(), 1);
    // The repeat counter stays at 0 too, so the existing entry is left as it was.
    EXPECT_EQ(entries(), (QList<QStringList>{{"21", "0"}}));
}
#endif

TEST_F(JqSchedulerRoundTest, FinishedJobNotificationsStampedBeforeTheLastRoundStartNone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    JqQtScheduler rescheduler;
    const qint64 first = job("default", JqJob::TYPE_HTTPS);
    const QDateTime now = QDateTime::currentDateTime();
    // The stamp is created on the heap and handed over; the test does not touch or delete it
    // afterwards.
    rescheduler.onJobRequestFinished(new QDateTime(now));
    EXPECT_EQ(executor.started, QList<qint64>{first});

    // A burst that queued up while that round ran: its jobs were seen by it.
    const qint64 second = job("default", JqJob::TYPE_HTTPS);
    // Stamped one second before the notification that led to the last round, so no new round runs
    // and the second job stays pending.
    rescheduler.onJobRequestFinished(new QDateTime(now.addSecs(-1)));
    EXPECT_EQ(executor.started, QList<qint64>{first});
    // One second ahead is certainly later than the last round, so this notification starts a new
    // one.
    rescheduler.onJobRequestFinished(new QDateTime(QDateTime::currentDateTime().addSecs(1)));
    EXPECT_EQ(executor.started, (QList<qint64>{first, second}));
}

TEST_F(JqSchedulerRoundTest, AJobWaitingForItsRetryIsStartedWhenDueUnlessAborted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    JqQtScheduler rescheduler;
    const qint64 retried = job("default", JqJob::TYPE_HTTPS);
    const qint64 aborted = job("default", JqJob::TYPE_HTTPS);
    const qint64 later = job("default", JqJob::TYPE_HTTPS);
    for (qint64 id : {retried, aborted, later}) {
        // The jobs are marked running by SQL, not by a round, because a round would enter them in
        // the executor's list and the wait below would end at once.
        exec(QStringLiteral("UPDATE jobqueue_job SET status = 2 WHERE id = %1").arg(id));
        JqDb::suspendJob(long(id));
        EXPECT_EQ(status(id), QStringLiteral("10"));
    }
    // The first argument is the delay: 0 is due as soon as events are served, while 30 seconds
    // lies beyond the end of the test.
    rescheduler.onJobSuspendedForReschedule(0, retried);
    rescheduler.onJobSuspendedForReschedule(0, aborted);
    rescheduler.onJobSuspendedForReschedule(30, later);
    // No events are served between these calls, so the abort surely comes before the job's retry
    // can fire.
    rescheduler.onJobAborted(aborted);

    // The retry is started from the event loop, so the wait has to serve events. It ends with the
    // first started job or after five seconds.
    EXPECT_TRUE(TestWait::waitServingEvents([&] { return !executor.started.isEmpty(); }, 5000));
    // Serves events a little longer, so that an aborted job started by mistake would still show up
    // in the list.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(executor.started, QList<qint64>{retried});
    EXPECT_EQ(status(retried), QStringLiteral("2"));
    // The abort notice only takes the job off the waiting list; its row keeps the suspended state.
    EXPECT_EQ(status(aborted), QStringLiteral("10"));
    // Only the slot that is not due yet remains.
    EXPECT_EQ(rescheduler.waitingJobs().size(), 1);
    EXPECT_EQ(rescheduler.waitingJobs().first(), QList<qint64>{later});
}
