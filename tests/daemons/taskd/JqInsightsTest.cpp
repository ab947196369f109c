// The insights statistics: the averages of finished jobs, the period tables
// they are merged into, and the passes of the statistics thread with its
// latest-update mark and pulse lock. On SQLite (statistics.db made by the
// installed script) and, built with KOVO_STORAGE_MARIADB, on the cluster schema.
#include "JqConfig.h"
#include "JqInsightsDb.h"
#include "JqStatsReporter.h"
#include "KMysqlDbLock.h"
#include "StoreBackend.h"
#include "TransportTestSupport.h"
#include "ForkedChild.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using TransportTest::waitUntil;

namespace
{
const int Interval = 3600;

class JqInsightsTest : public StoreBackend
{
protected:
    void SetUp() override
    {
        StoreBackend::SetUp();
        if (HasFatalFailure())
            return;
        _stats = JqInsightsDb::open(KovoDB::STATISTICS, QStringLiteral("stats_setup"));
        if (!isMySql) {
            QString error;
            ASSERT_TRUE(TestSqlScript::run(_stats, install.path(QStringLiteral("share/statistics_sqlite_create_database.sql")),
                                           &error))
                << error.toStdString();
        }
    }
    void TearDown() override
    {
        _stats = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("stats_setup"));
        if (_configured)
            JqConfig::destroyInstance();
        StoreBackend::TearDown();
    }

    /// The statistics database as the statistics thread opens it.
    QSqlDatabase& stats() { return _stats; }
    QStringList statsRows(const QString& select)
    {
        QStringList out;
        for (const QStringList& row : TestSqlScript::rows(stats(), select))
            out << row.join(QLatin1Char('|'));
        return out;
    }
    bool statsExec(const QString& statement)
    {
        QSqlQuery q(stats());
        const bool ok = q.exec(statement);
        EXPECT_TRUE(ok) << statement.toStdString() << ": " << q.lastError().text().toStdString();
        return ok;
    }

    /// The daemon's configuration with the given statistics interval; the job
    /// store keeps the test's database settings and reads the daemon's directives.
    void configure(int interval)
    {
        JqConfig::_DD = install.readFile(QStringLiteral("share/descriptors/taskd.xml"));
        JqConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
        const QString ini = install.path(QStringLiteral("etc/taskd.ini"));
        install.writeFile(QStringLiteral("etc/taskd.ini"),
                          install.readFile(QStringLiteral("etc/taskd.ini")) +
                              QByteArray("kovo_jobqueue.pulse.stats_interval=") + QByteArray::number(interval) + "\n");
        JqConfig::instance()->setLogToStderr(true);
        JqConfig::instance()->init(ini);
        config.directives = JqConfig::instance();
        JqStoreConfig::setInstance(&config);
        JqStoreLog::stream = log.id();
        _configured = true;
    }

    /// A finished job: created, started and ended at the given local times.
    qint64 finished(int status, int type, int app, qint64 queueId, const QDateTime& created, const QDateTime& started,
                    const QDateTime& ended)
    {
        const qint64 id = job();
        exec(QStringLiteral("UPDATE jobqueue_job SET status = %1, type = %2, application_id = %3, queue_id = %4, "
                            "creation_time = '%5', start_time = '%6', end_time = '%7' WHERE id = %8")
                 .arg(status)
                 .arg(type)
                 .arg(app)
                 .arg(queueId)
                 .arg(jqFormatDate(created), jqFormatDate(started), jqFormatDate(ended))
                 .arg(id));
        return id;
    }

    static JqInsightsStat entry(int type, int app, float value, qint64 from, qint64 samples)
    {
        JqInsightsStat s;
        s.entry_type_id = type;
        s.app_id = app;
        s.queue_id = 1;
        s.counter_value = value;
        s.from_time = from;
        s.until_time = from + 60;
        s.samples = samples;
        return s;
    }

    /// The start of the last complete interval on the database clock.
    static QDateTime lastIntervalStart()
    {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(JqDb::getTime().toSecsSinceEpoch());
        return now.addSecs(-(Interval + now.toSecsSinceEpoch() % Interval));
    }

    QDateTime mark() { return JqInsightsDb::getPulseLatestUpdate(stats()); }

    QSqlDatabase _stats;
    bool _configured = false;
};
} // namespace

TEST_F(JqInsightsTest, EntriesAreKeyedMergedAndOrdered)
{
    JqInsightsStat a = entry(11, 3, 2, 120, 0);
    a.job_type = 1;
    EXPECT_EQ(a.getUniqueDBKey(), QStringLiteral("120_11_3_1_1"));
    EXPECT_NE(a.getUniqueDBKey(), entry(11, 31, 2, 120, 0).getUniqueDBKey());

    EXPECT_EQ(JqInsightsStat::merged(JqInsightsStat(), a).counter_value, 2.0f) << "no entry held";
    EXPECT_EQ(JqInsightsStat::merged(a, entry(11, 3, 5, 120, 0)).counter_value, 7.0f);
    const JqInsightsStat avg = JqInsightsStat::merged(entry(9, 3, 10, 120, 1), entry(9, 3, 40, 120, 3));
    EXPECT_EQ(avg.counter_value, 32.5f);
    EXPECT_EQ(avg.samples, 4);

    EXPECT_TRUE(entry(10, 1, 0, 60, 0) < entry(1, 1, 0, 120, 0));
    EXPECT_TRUE(entry(1, 1, 0, 120, 0) < entry(11, 1, 0, 120, 0));
}

TEST_F(JqInsightsTest, WritingAddsCountsAndWeighsAveragesInEveryPeriodTable)
{
    // Two minutes of one hour: 3 jobs averaging 10 s, then 1 job of 50 s.
    const qint64 hour = 1766000000 / 3600 * 3600;
    QList<JqInsightsStat> first{entry(11, 7, 3, hour + 60, 0), entry(10, 7, 10, hour + 60, 3),
                                entry(11, 7, 1, hour + 120, 0), entry(10, 7, 50, hour + 120, 1)};
    ASSERT_TRUE(JqInsightsDb::writeInsightsStats(stats(), first));

    const qint64 day = hour / 86400 * 86400;
    const QString select = QStringLiteral("SELECT entry_type_id, from_time - %1, until_time - from_time, counter_value, "
                                          "samples FROM %2 ORDER BY from_time, entry_type_id");
    EXPECT_EQ(statsRows(select.arg(hour).arg(QStringLiteral("jobqueue_executions_stats_daily"))),
              (QStringList{"10|60|60|10|3", "11|60|60|3|0", "10|120|60|50|1", "11|120|60|1|0"}));
    EXPECT_EQ(statsRows(select.arg(hour).arg(QStringLiteral("jobqueue_executions_stats_weekly"))),
              (QStringList{"10|0|3600|20|4", "11|0|3600|4|0"}));
    EXPECT_EQ(statsRows(select.arg(day).arg(QStringLiteral("jobqueue_executions_stats_monthly"))),
              (QStringList{"10|0|86400|20|4", "11|0|86400|4|0"}));

    // The same minute again merges into the stored rows.
    QList<JqInsightsStat> again{entry(11, 7, 2, hour + 60, 0), entry(10, 7, 40, hour + 60, 1)};
    ASSERT_TRUE(JqInsightsDb::writeInsightsStats(stats(), again));
    EXPECT_EQ(statsRows(select.arg(hour).arg(QStringLiteral("jobqueue_executions_stats_daily"))).mid(0, 2),
              (QStringList{"10|60|60|17.5|4", "11|60|60|5|0"}));
    EXPECT_EQ(statsRows(select.arg(hour).arg(QStringLiteral("jobqueue_executions_stats_weekly"))),
              (QStringList{"10|0|3600|24|5", "11|0|3600|6|0"}));
    EXPECT_TRUE(log.linesWith(QStringLiteral("Insights: written 0 new entries, and 2 updated entries")).size() >= 1);

    // A table that cannot be written leaves all three untouched.
    ASSERT_TRUE(statsExec(QStringLiteral("DROP TABLE jobqueue_executions_stats_monthly")));
    QList<JqInsightsStat> lost{entry(11, 7, 100, hour + 60, 0)};
    EXPECT_FALSE(JqInsightsDb::writeInsightsStats(stats(), lost));
    EXPECT_EQ(statsRows(QStringLiteral("SELECT SUM(counter_value) FROM jobqueue_executions_stats_daily WHERE "
                                       "entry_type_id = 11")),
              QStringList{"6"});
}

TEST_F(JqInsightsTest, AveragesCoverFinishedJobsOfThePeriodInTwelveEntriesPerGroup)
{
    const QDateTime from = QDateTime::fromSecsSinceEpoch(lastIntervalStart().toSecsSinceEpoch() / Interval * Interval);
    const QDateTime until = from.addSecs(Interval);
    const auto t = [&](int seconds) { return from.addSecs(seconds); };
    // Application 5, HTTP kind: 3 completed/ok, 1 timed out; waits 10, 20, 30, 10 s; runs 5 s each.
    finished(3, 1, 5, 1, t(100), t(110), t(115));
    finished(4, 4, 5, 1, t(100), t(120), t(125));
    finished(4, 1, 5, 1, t(100), t(130), t(135));
    finished(7, 1, 5, 1, t(150), t(160), t(165));
    // Application 6, other kind: one aborted command line job.
    finished(16, 3, 6, 1, t(0), t(0), t(600));
    // Not counted: ended outside, still running, an open retry.
    finished(3, 1, 5, 1, t(-100), t(-90), t(-1));
    finished(3, 1, 5, 1, t(0), t(0), until);
    const qint64 running = job();
    exec(QStringLiteral("UPDATE jobqueue_job SET status = 2, start_time = '%1' WHERE id = %2").arg(jqFormatDate(t(10))).arg(running));
    const qint64 retried = finished(6, 1, 5, 1, t(10), t(20), t(30));
    exec(QStringLiteral("INSERT INTO jobqueue_job_retries (job_id, creation_time) VALUES (%1, '%2')").arg(retried).arg(jqFormatDate(t(40))));

    bool complete = false;
    const QList<JqInsightsStat> entries = JqInsightsDb::getInsightAveragesStats(from, until, Interval, &complete);
    EXPECT_TRUE(complete);
    // Groups of one job kind share their keys; folded as the writer merges them.
    QMap<QString, JqInsightsStat> folded;
    for (const JqInsightsStat& e : entries) {
        EXPECT_EQ(e.from_time, from.toSecsSinceEpoch());
        EXPECT_EQ(e.until_time, until.toSecsSinceEpoch());
        folded[e.getUniqueDBKey()] = JqInsightsStat::merged(folded.value(e.getUniqueDBKey()), e);
    }
    QStringList shown;
    for (const JqInsightsStat& e : folded)
        shown << QStringLiteral("a%1k%2 %3=%4/%5").arg(e.app_id).arg(e.job_type).arg(e.entry_type_id).arg(double(e.counter_value)).arg(e.samples);
    shown.sort();
    QStringList expected{
        "a5k0 1=3/0", "a5k0 10=5/4", "a5k0 11=4/0", "a5k0 14=0/0", "a5k0 2=0/0", "a5k0 3=0/0", "a5k0 4=1/0",
        "a5k0 5=0/0", "a5k0 6=0/0", "a5k0 7=0/0", "a5k0 8=0/0", "a5k0 9=17.5/4",
        "a6k1 1=0/0", "a6k1 10=600/1", "a6k1 11=1/0", "a6k1 14=1/0", "a6k1 2=0/0", "a6k1 3=0/0", "a6k1 4=0/0",
        "a6k1 5=0/0", "a6k1 6=0/0", "a6k1 7=0/0", "a6k1 8=0/0", "a6k1 9=0/1"};
    expected.sort();
    EXPECT_EQ(shown, expected);
    // The order of one group's entries.
    QList<int> types;
    for (int i = 0; i < 12 && i < entries.size(); ++i)
        types << entries.at(i).entry_type_id;
    EXPECT_EQ(types, (QList<int>{11, 1, 2, 3, 4, 5, 6, 7, 8, 14, 9, 10}));
    EXPECT_FALSE(log.linesWith(QStringLiteral("[T:1] [S:0 F:1] [avgW:0] [avgR:600]")).isEmpty()) << log.text().toStdString();

    // An empty period, twice on the same connection: the temporary table goes each time.
    EXPECT_TRUE(JqInsightsDb::getInsightAveragesStats(until.addSecs(Interval), until.addSecs(2 * Interval), Interval, &complete).isEmpty());
    EXPECT_TRUE(complete);
    EXPECT_TRUE(JqInsightsDb::getInsightAveragesStats(until.addSecs(Interval), until.addSecs(2 * Interval), Interval, &complete).isEmpty());
    EXPECT_TRUE(complete);
}

TEST_F(JqInsightsTest, PassesMarkOneIntervalEachAndAFailedWindowIsAnalysedAgain)
{
    configure(Interval);
    const QDateTime from = lastIntervalStart();
    const QDateTime aligned = QDateTime::fromSecsSinceEpoch(from.toSecsSinceEpoch() / Interval * Interval);
    finished(3, 1, 5, 1, aligned.addSecs(-2 * Interval), aligned.addSecs(-2 * Interval), aligned.addSecs(-Interval + 10));
    finished(3, 1, 5, 1, aligned, aligned, aligned.addSecs(10));
    JqInsightsDb::setFirstJobTimestamp(5, aligned.addSecs(-Interval), false);
    JqInsightsDb::setFirstJobTimestamp(5, aligned.addSecs(-5 * Interval), false);
    EXPECT_EQ(JqInsightsDb::getFirstJobsTimestamps(), (QMap<int, QDateTime>{{5, aligned.addSecs(-Interval)}}))
        << "an application's first time stays";

    JqStatsReporter reporter(log.id());
    const auto totals = [&] {
        return statsRows(QStringLiteral("SELECT from_time - %1, counter_value FROM jobqueue_executions_stats_daily "
                                        "WHERE entry_type_id = 11 ORDER BY from_time")
                             .arg(aligned.toSecsSinceEpoch()));
    };

    // The first pass catches up from the first job time and marks the last interval.
    reporter.analyzeHistory();
    if (lastIntervalStart() != from)
        GTEST_SKIP() << "an interval ended during the test";
    EXPECT_EQ(mark(), aligned);
    EXPECT_EQ(totals(), (QStringList{QStringLiteral("%1|1").arg(-Interval), "0|1"}));

    // Nothing is due until the next interval ends.
    reporter.analyzeHistory();
    EXPECT_FALSE(log.linesWith(QStringLiteral("Pulse update for %1 was already done").arg(jqFormatDate(from))).isEmpty());
    EXPECT_EQ(totals().size(), 2);

    // A window whose entries cannot be written does not move the mark...
    ASSERT_TRUE(JqInsightsDb::setPulseLatestUpdate(stats(), aligned.addSecs(-Interval)));
    ASSERT_TRUE(statsExec(QStringLiteral("DELETE FROM jobqueue_executions_stats_daily WHERE from_time = %1").arg(aligned.toSecsSinceEpoch())));
    ASSERT_TRUE(statsExec(QStringLiteral("ALTER TABLE jobqueue_executions_stats_weekly RENAME TO jq_weekly_away")));
    reporter.analyzeHistory();
    EXPECT_EQ(mark(), aligned.addSecs(-Interval));
    EXPECT_EQ(totals().size(), 1);
    // ...and the next pass analyses it again: one interval further, written once.
    ASSERT_TRUE(statsExec(QStringLiteral("ALTER TABLE jq_weekly_away RENAME TO jobqueue_executions_stats_weekly")));
    reporter.analyzeHistory();
    EXPECT_EQ(mark(), aligned);
    EXPECT_EQ(totals(), (QStringList{QStringLiteral("%1|1").arg(-Interval), "0|1"}));
}

TEST_F(JqInsightsTest, AHeldPulseLockLeavesTheIntervalToItsHolder)
{
    if (!isMySql)
        GTEST_SKIP() << "one node on SQLite: the lock is always held";
    configure(Interval);
    const QDateTime aligned = QDateTime::fromSecsSinceEpoch(lastIntervalStart().toSecsSinceEpoch() / Interval * Interval);
    finished(3, 1, 5, 1, aligned, aligned, aligned.addSecs(10));
    JqInsightsDb::setFirstJobTimestamp(5, aligned, false);
    ASSERT_TRUE(JqInsightsDb::setPulseLatestUpdate(stats(), aligned.addSecs(-Interval)));

    // Another node holds the lock: this one does not wait and analyses nothing.
    QSqlQuery other(adminDatabase());
    ASSERT_TRUE(other.exec(QStringLiteral("SELECT GET_LOCK('jobqueue_pulse', 0)")) && other.next());
    ASSERT_EQ(other.value(0).toInt(), 1);
    JqStatsReporter first(log.id());
    first.analyzeHistory();
    EXPECT_FALSE(log.linesWith(QStringLiteral("Insights: cannot lock pulse.")).isEmpty());
    EXPECT_EQ(mark(), aligned.addSecs(-Interval));
    ASSERT_TRUE(other.exec(QStringLiteral("SELECT RELEASE_LOCK('jobqueue_pulse')")));

    // Two daemons: the first analyses the interval, the second finds it done.
    first.analyzeHistory();
    JqStatsReporter second(log.id());
    second.analyzeHistory();
    EXPECT_EQ(mark(), aligned);
    EXPECT_EQ(statsRows(QStringLiteral("SELECT counter_value FROM jobqueue_executions_stats_daily WHERE entry_type_id = 11")),
              QStringList{"1"});
    EXPECT_EQ(log.linesWith(QStringLiteral("was already done")).size(), 2);
    // The lock is free again once a pass is over.
    ASSERT_TRUE(other.exec(QStringLiteral("SELECT IS_FREE_LOCK('jobqueue_pulse')")) && other.next());
    EXPECT_EQ(other.value(0).toInt(), 1);
}

TEST_F(JqInsightsTest, HistoryAtStartAndJobCreationRecordFirstJobs)
{
    configure(Interval);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(JqDb::getTime().toSecsSinceEpoch());
    finished(3, 1, 3, 1, now.addDays(-2), now.addDays(-2), now.addDays(-2));
    finished(3, 1, 3, 1, now.addDays(-1), now.addDays(-1), now.addDays(-1));
    finished(6, 1, 7, 1, now.addSecs(-60), now.addSecs(-60), now.addSecs(-50));
    finished(3, 1, 9, 1, now.addDays(-40), now.addDays(-40), now.addDays(-40)); // before the retro days
    JqInsightsDb::setFirstJobTimestamp(7, now.addDays(-3), false);

    JqStatsReporter reporter(log.id());
    reporter.checkUpgrade();
    EXPECT_EQ(JqInsightsDb::getFirstJobsTimestamps(),
              (QMap<int, QDateTime>{{3, now.addDays(-2)}, {7, now.addDays(-3)}}));
    EXPECT_FALSE(log.linesWith(QStringLiteral("Insight DB is empty. Will try to analyze jobs history. 30 days back..")).isEmpty())
        << log.text().toStdString();

    // A job of a new application records it once, at its creation.
    ASSERT_GT(JqDb::createJob(JqJob::TYPE_HTTP, "/x.php", "", JqJob::PRIORITY_NORMAL, JqJob::STATUS_PENDING, "x", 0,
                              false, 30, 0, 0, QByteArray(), QByteArray(), 11, QString(), 1, QString(), 0),
              0);
    EXPECT_TRUE(JqInsightsDb::getFirstJobsTimestamps().contains(11));

    // Statistics already stored: no history search.
    QList<JqInsightsStat> one{entry(11, 3, 1, now.toSecsSinceEpoch() / 60 * 60, 0)};
    ASSERT_TRUE(JqInsightsDb::writeInsightsStats(stats(), one));
    const int searches = log.linesWith(QStringLiteral("Insight DB is empty")).size();
    reporter.checkUpgrade();
    EXPECT_EQ(log.linesWith(QStringLiteral("Insight DB is empty")).size(), searches);
}

// On SQLite a taskd of a user of its own writes insights only where that
// user may: statistics.db its own, or made by it in a folder of its own.
TEST_F(JqInsightsTest, ATaskdOfAnotherUserThanTheStatisticsOwnerWritesNoInsights)
{
    const passwd* web = ::getpwnam("www-data");
    if (isMySql || ::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs SQLite, root and the web server's user www-data";
    const uid_t webUid = web->pw_uid;
    const gid_t webGid = web->pw_gid;
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    const QByteArray db = QFile::encodeName(install.path(QStringLiteral("var/db")));
    const QByteArray file = db + "/statistics.db";
    EXPECT_EQ(JqStatsReporter::whyNoInsights(), QString()) << "root writes them";

    struct Case
    {
        const char* name;
        bool fileThere;
        uid_t fileOwner;
        uid_t folderOwner;
        const char* reason; // what the reason names; null when it writes them
    };
    const Case cases[] = {
        {"the file its own", true, webUid, 0, nullptr},
        {"the file root's", true, 0, webUid, "/var/db/statistics.db is root's, and taskd runs as www-data"},
        {"no file, the folder its own", false, 0, webUid, nullptr},
        {"no file, the folder root's", false, 0, 0, "/var/db is root's, and taskd runs as www-data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(db.constData(), c.folderOwner, uid_t(-1)), 0);
        if (c.fileThere) {
            ASSERT_EQ(::chown(file.constData(), c.fileOwner, uid_t(-1)), 0);
        } else {
            ASSERT_EQ(::rename(file.constData(), (db + "/statistics.away").constData()), 0);
        }
        const pid_t child = ForkedChild::start([&] {
            if (::setgid(webGid) != 0 || ::setuid(webUid) != 0)
                return 99;
            const QString reason = JqStatsReporter::whyNoInsights();
            std::fprintf(stderr, "reason: %s\n", reason.toLocal8Bit().constData());
            if (!c.reason)
                return reason.isEmpty() ? 0 : 1;
            return reason == QStringLiteral("Job queue insights are not written: %1%2")
                                 .arg(install.root(), QLatin1String(c.reason))
                       ? 0
                       : 1;
        });
        EXPECT_EQ(ForkedChild::wait(child), 0);
        if (!c.fileThere) {
            ASSERT_EQ(::rename((db + "/statistics.away").constData(), file.constData()), 0);
        }
        ASSERT_EQ(::chown(file.constData(), 0, uid_t(-1)), 0);
    }
}

TEST_F(JqInsightsTest, TheThreadWaitsForAFirstJobThenMarksEachInterval)
{
    configure(1);
    JqStatsReporter reporter(log.id());
    reporter.start();
    ASSERT_TRUE(waitUntil([&] { return !log.linesWith(QStringLiteral("JqStatsReporter: not jobs yet...")).isEmpty(); }, 20000));
    EXPECT_FALSE(mark().isValid());

    const QDateTime now = QDateTime::fromSecsSinceEpoch(JqDb::getTime().toSecsSinceEpoch());
    JqInsightsDb::setFirstJobTimestamp(4, now, false);
    ASSERT_TRUE(waitUntil([&] { return mark().isValid() && mark() > now; }, 20000)) << log.text().toStdString();
    reporter.shutdown();
    EXPECT_TRUE(reporter.isFinished());
}
