// The statistics module: the statistics database of a single server, and the
// three threads started, stopped and restarted around one queue.
#include "KStatisticsModule.h"
#include "KStatsInputLedger.h"
#include "StatisticsInstall.h"
#include "TestWait.h"

#include <gtest/gtest.h>

namespace
{

bool waitFor(const std::function<bool()>& done, int seconds)
{
    return TestWait::waitUntil(done, seconds * 1000, 50);
}

TEST(KStatisticsModuleTest, FreshInstallCreatesTheDatabaseOnceAndAFailedCreationIsTriedAgain)
{
    StatisticsInstall site;
    const QString script = site.install.path(QStringLiteral("share/statistics_sqlite_create_database.sql"));
    const QByteArray good = TestFiles::read(script);
    TestFiles::write(script, good + "\nCREATE TABLE broken (;\n");
    KStatisticsModule module;
    module.doInitialize(*site.config);
    EXPECT_FALSE(QFileInfo::exists(site.statisticsDb()));
    EXPECT_TRUE(site.log("apd.log").contains(QStringLiteral("Error creating statistics database: ")));
    EXPECT_TRUE(
        site.filesIn(site.install.path(QStringLiteral("var/db"))).filter(QStringLiteral("statistics")).isEmpty());

    TestFiles::write(script, good);
    module.doInitialize(*site.config);
    ASSERT_TRUE(QFileInfo::exists(site.statisticsDb()));
    TestDb db(site.statisticsDb());
    for (const char* table : {"stats_daily", "stats_weekly", "stats_monthly", "jobqueue_executions_stats_daily"})
        EXPECT_EQ(
            db.value(QStringLiteral("select count(*) from sqlite_master where name = '%1'").arg(QLatin1String(table))),
            QStringLiteral("1"))
            << table;
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from stats_os_dictionary where name = 'Other'")),
              QStringLiteral("1"));

    // An existing file is left alone, whatever the script says now.
    TestFiles::write(script, "CREATE TABLE broken (;\n");
    db.exec(QStringLiteral("insert into stats_daily (entry_type_id, from_time, until_time) values (1, 0, 60)"));
    module.doInitialize(*site.config);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from stats_daily")), QStringLiteral("1"));
}

TEST(KStatisticsModuleTest, DroppedFilesBecomeRowsAndTheQueueOutlivesARestart)
{
    StatisticsInstall site(3);
    KStatisticsModule module;
    module.stop(); // never started: nothing to do
    module.start(*site.config);
    ASSERT_TRUE(module.isStarted());

    // A period long over: the reader queues it at its first boundary pass.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 period = now - now % 60 - 120;
    KStatisticsRecord mobile = statsRecord(KStatisticsRecord::General_AvgDatabaseTime, 2.5);
    mobile.userAgent = "Mozilla/5.0 (Linux; Android 13) Chrome/120.0 Mobile Safari/537.36";
    site.writeKstat(period, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 3), mobile});
    site.writeKstat(period, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 4)});

    TestDb db(site.statisticsDb());
    // Read files leave the folder at once; their rows come at the first
    // minute boundary from the read on (a read in the second after one is
    // no boundary pass: the next), then the writer's turn.
    ASSERT_TRUE(waitFor([&] { return site.filesIn(site.statsDir()).isEmpty(); }, 30))
        << site.log("statistics.log").toStdString();
    const qint64 read = QDateTime::currentSecsSinceEpoch();
    const int untilBoundary = int(60 - read % 60);
    // The two files may be read in two passes: wait for both in the daily row.
    ASSERT_TRUE(waitFor(
        [&] {
            return db.value(QStringLiteral("select count(*) from stats_monthly")) == "2" &&
                   db.value(QStringLiteral("select counter_value from stats_daily where entry_type_id = 1")) == "7";
        },
        untilBoundary + 30))
        << site.log("statistics.log").toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select entry_type_id, node_id, counter_value, from_time, until_time from "
                                     "stats_daily order by entry_type_id")),
              (QList<QStringList>{{"1", "3", "7", QString::number(period), QString::number(period + 60)},
                                  {"51", "3", "2.5", QString::number(period), QString::number(period + 60)}}));
    // The files are gone once their rows are in.
    EXPECT_TRUE(waitFor(
        [&] {
            return site.filesIn(site.statsDir()).isEmpty() &&
                   site.filesIn(site.statsDir() + QStringLiteral("/.taken")).isEmpty();
        },
        10));

    // Entries queued while the threads are down are written after the restart.
    module.stop();
    EXPECT_FALSE(module.isStarted());
    KStatisticsRecordList late(period - 600);
    KStatisticsRecord record = statsRecord(KStatisticsRecord::Bytefast_CacheMisses, 9);
    record.nodeId = 3;
    record.fromTime = period - 600;
    late.records << record;
    module.queue().push(late.toByteArray());
    module.restart(*site.config);
    EXPECT_TRUE(waitFor(
        [&] {
            return db.value(QStringLiteral("select counter_value from stats_daily where entry_type_id = 2")) == "9";
        },
        30));
    module.stop();
    module.stop();
}

} // namespace
