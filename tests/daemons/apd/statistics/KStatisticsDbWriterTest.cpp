// The statistics database writer on the statistics.db a fresh install creates.
#include "KStatisticsDbWriter.h"
#include "KDb.h"
#include "KStatisticsModule.h"
#include "KStatsDbInitData.h"
#include "StatisticsInstall.h"

#include <gtest/gtest.h>

namespace
{

// Gives one list in the byte form that the queue carries. The loop works on copies, so the node
// and the 60-second period are stamped without touching the caller's records.
QByteArray entry(qint64 time, const QList<KStatisticsRecord>& records, int nodeId = 0)
{
    KStatisticsRecordList list(time);
    for (KStatisticsRecord record : records) {
        record.nodeId = nodeId;
        record.fromTime = time;
        record.untilTime = time + 60;
        list.records.append(record);
    }
    return list.toByteArray();
}

// Tests reach the writer in two ways: process() hands entries straight to it on a pooled
// connection, while a push followed by runPass() takes the path through the queue. The writer
// keeps a pointer to the queue, which is declared before it and so outlives it.
class KStatisticsDbWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Initialising creates the database file without starting the threads, so nothing but the
        // test drives the writer. It has to come before the connections below are made.
        KStatisticsModule module;
        module.doInitialize(*site.config);
        ASSERT_TRUE(QFileInfo::exists(site.statisticsDb()));
        writer.reset(new KStatisticsDbWriter(*site.config, &queue));
        writer->setSleeper([](int) {});
        KStatsDbInitData settings(*site.config);
        pool.reset(new KDb(&settings));
        database.reset(new TestDb(site.statisticsDb()));
    }
    TestDb& db() const { return *database; }
    bool process(const QList<QByteArray>& entries) { return writer->doProcessEntries(pool->getConnection(), entries); }
    // Ordering by id gives the rows in the order of their insertion.
    QList<QStringList> rows(const char* table) const
    {
        return db().rows(QStringLiteral("select entry_type_id, entry_sub_type_id, node_id, counter_value, from_time, "
                                        "until_time, namespace, samples from %1 order by id")
                             .arg(QLatin1String(table)));
    }

    StatisticsInstall site;
    KDQueue<QByteArray> queue;
    std::unique_ptr<KStatisticsDbWriter> writer;
    std::unique_ptr<KDb> pool;
    std::unique_ptr<TestDb> database;
};

TEST_F(KStatisticsDbWriterTest, BatchTimesMergeIntoAlignedSlotsOfEachTable)
{
    // Two periods 60 s apart: two daily rows, one weekly (3600 s) and one monthly row.
    const qint64 t = 90000;
    // 90000 is 25 * 3600, so both periods fall into the weekly slot that starts there, and both
    // lie in the monthly slot from 86400. There 3 and 4 add up to 7 with two samples.
    ASSERT_TRUE(process({entry(t, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 3)}),
                         entry(t + 60, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 4)})}));
    EXPECT_EQ(rows("stats_daily"), (QList<QStringList>{{"1", "-1", "0", "3", "90000", "90060", "", "1"},
                                                       {"1", "-1", "0", "4", "90060", "90120", "", "1"}}));
    EXPECT_EQ(rows("stats_weekly"), (QList<QStringList>{{"1", "-1", "0", "7", "90000", "93600", "", "2"}}));
    EXPECT_EQ(rows("stats_monthly"), (QList<QStringList>{{"1", "-1", "0", "7", "86400", "172800", "", "2"}}));
}

TEST_F(KStatisticsDbWriterTest, StoredRowIsUpdatedAndRowsOfOtherNamespacesAreKept)
{
    // The two records differ in their namespace alone besides the value, so a merge that ignores
    // it would give one row of 13.
    const qint64 t = 120000;
    ASSERT_TRUE(process({entry(t, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 3, 1, -1, 5, "a"),
                                   statsRecord(KStatisticsRecord::Bytefast_CacheHits, 10, 1, -1, 5, "b")})}));
    // A late list of the same period merges into the stored rows.
    ASSERT_TRUE(process({entry(t, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 2, 1, -1, 5, "a")})}));
    // Row a becomes 3 + 2 = 5 with two samples; row b keeps its 10 and its one sample.
    EXPECT_EQ(rows("stats_daily"), (QList<QStringList>{{"1", "-1", "0", "5", "120000", "120060", "a", "2"},
                                                       {"1", "-1", "0", "10", "120000", "120060", "b", "1"}}));
    // Averages are weighted by samples, maxima kept.
    ASSERT_TRUE(process({entry(t, {statsRecord(KStatisticsRecord::General_AvgMemoryUsage, 10, 1),
                                   statsRecord(KStatisticsRecord::General_MaxRequestProcessingTime, 7, 1)}),
                         entry(t, {statsRecord(KStatisticsRecord::General_AvgMemoryUsage, 40, 2),
                                   statsRecord(KStatisticsRecord::General_MaxRequestProcessingTime, 5, 1)})}));
    // 10 with one sample and 40 with two give (10 + 80) / 3 = 30, where a plain mean would be 25.
    // Value and samples are joined into one text so that a single query checks both.
    EXPECT_EQ(db().value(QStringLiteral("select counter_value || '/' || samples from stats_weekly where "
                                        "entry_type_id = 37")),
              QStringLiteral("30.0/3"));
    // The larger value comes first here, so a writer that just stored the last one would leave 5.
    EXPECT_EQ(db().value(QStringLiteral("select counter_value from stats_weekly where entry_type_id = 34")),
              QStringLiteral("7"));
}

TEST_F(KStatisticsDbWriterTest, AFailedWriteLeavesEveryTableAsItWasAndTheBatchIsKept)
{
    ASSERT_TRUE(process({entry(60000, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)})}));
    const QList<QStringList> before = rows("stats_daily");
    // With one of the three tables gone, the batch can only fail as a whole; a daily row that is
    // not rolled back would show in the comparison below.
    db().exec(QStringLiteral("alter table stats_monthly rename to stats_monthly_away"));

    // This goes through the queue because the batch is held between passes, which heldEntries()
    // then reports.
    queue.push(entry(60060, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 2)}));
    writer->runPass();
    EXPECT_EQ(rows("stats_daily"), before);
    EXPECT_EQ(writer->heldEntries(), 1);

    // Once the table is back the kept batch is written at a later pass.
    db().exec(QStringLiteral("alter table stats_monthly_away rename to stats_monthly"));
    // A later pass need not write at once, so up to 30 are allowed, and the loop ends as soon as
    // nothing is held.
    for (int pass = 0; pass < 30 && writer->heldEntries() > 0; ++pass)
        writer->runPass();
    EXPECT_EQ(writer->heldEntries(), 0);
    // One row for each period, 60000 and 60060: the kept batch was neither lost nor written twice.
    EXPECT_EQ(rows("stats_daily").size(), 2);
}

TEST_F(KStatisticsDbWriterTest, DictionariesComeFromTheCreatedDatabase)
{
    // The getters are static and take no connection, so a pass runs first, here with an empty
    // queue.
    writer->runPass();
    const QList<BrowsersDictionaryItem> browsers = KStatisticsDbWriter::getBrowsersDictionary();
    const QList<OsDictionaryItem> oses = KStatisticsDbWriter::getOsDictionary();
    // Both lists must have entries before first() is called, and the search below needs some to
    // look at.
    ASSERT_FALSE(browsers.isEmpty());
    ASSERT_FALSE(oses.isEmpty());
    EXPECT_EQ(browsers.first().name, QStringLiteral("Other"));
    // One mobile system is enough: it shows that the flag is read from the table and not left
    // false throughout.
    bool mobile = false;
    for (const OsDictionaryItem& os : oses)
        mobile = mobile || os.mobile;
    EXPECT_TRUE(mobile);
}

} // namespace
