/*
 * Checks how an aggregator folds records that share a key and how it hands over the result. add()
 * picks a rule by the record's type (average, sum, minimum, maximum or replace) and skips types
 * without one. finalize() rescales certain counters, toList() makes a list for sending, and
 * clear() drops the aggregates and sets the start of a new interval.
 */
#include "KStatisticsRecordList.h"
#include "KStatsAggregator.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Sub type and application are fixed, so records of the same type share a key. The start time is
// derived from the node (node 2 gives 200), which lets a test tell whose fields an aggregate
// holds.
KStatisticsRecord rec(qint32 type, double counter, qint32 samples = 1, qint32 nodeId = 1)
{
    KStatisticsRecord r;
    r.type = type;
    r.subType = 0;
    r.appId = 5;
    r.counter = counter;
    r.samples = samples;
    r.nodeId = nodeId;
    r.fromTime = 100 * nodeId;
    return r;
}

// One aggregate expected: its counter and samples.
void expectOne(const KStatsAggregator& agg, double counter, qint32 samples)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on. It keeps the two
    // checks below from running on something other than a single aggregate.
    ASSERT_EQ(agg.records.size(), 1);
    EXPECT_DOUBLE_EQ(agg.getFirst().counter, counter);
    EXPECT_EQ(agg.getFirst().samples, samples);
}

TEST(KStatsAggregatorTest, RulesFoldTwoRecordsOfOneKey)
{
    // winnerNode names the record whose node and start time remain. The average is weighted by
    // samples: (10 * 1 + 20 * 3) / 4 = 17.5. Sum and average add the samples and keep the first
    // record's other fields, while minimum, maximum and replace end with one sample, whatever the
    // records carried.
    struct Case
    {
        const char* rule;
        qint32 type;
        KStatisticsRecord first, second;
        double counter;
        qint32 samples;
        qint32 winnerNode;
    } cases[] = {
        {"average", 33, rec(33, 10, 1, 1), rec(33, 20, 3, 2), 17.5, 4, 1},
        {"sum", 1, rec(1, 5, 2, 1), rec(1, 7, 3, 2), 12, 5, 1},
        {"minimum takes a smaller", 35, rec(35, 5, 4, 1), rec(35, 3, 9, 2), 3, 1, 2},
        {"minimum keeps on equal", 25, rec(25, 5, 4, 1), rec(25, 5, 9, 2), 5, 1, 1},
        {"minimum keeps on greater", 25, rec(25, 5, 4, 1), rec(25, 8, 9, 2), 5, 1, 1},
        {"maximum takes a greater", 34, rec(34, 5, 4, 1), rec(34, 8, 9, 2), 8, 1, 2},
        {"maximum keeps on equal", 26, rec(26, 5, 4, 1), rec(26, 5, 9, 2), 5, 1, 1},
        {"maximum keeps on smaller", 26, rec(26, 5, 4, 1), rec(26, 3, 9, 2), 5, 1, 1},
        {"replace", 43, rec(43, 5, 4, 1), rec(43, 3, 9, 2), 3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        KStatsAggregator agg(60);
        agg.add(c.first);
        agg.add(c.second);
        expectOne(agg, c.counter, c.samples);
        EXPECT_EQ(agg.getFirst().nodeId, c.winnerNode);
        EXPECT_EQ(agg.getFirst().fromTime, 100 * c.winnerNode);
    }
}

TEST(KStatsAggregatorTest, FirstRecordOfARuleIsStored)
{
    // replace, minimum and maximum store one sample; sum and average keep theirs.
    const struct
    {
        qint32 type;
        qint32 samples;
    } cases[] = {{0, 1}, {25, 1}, {26, 1}, {2, 7}, {18, 7}};
    for (const auto& c : cases) {
        KStatsAggregator agg(60);
        agg.add(rec(c.type, 4, 7));
        expectOne(agg, 4, c.samples);
    }
}

TEST(KStatsAggregatorTest, TypesWithoutARuleAreIgnored)
{
    KStatsAggregator agg(60);
    // 29 is a named type that is not aggregated, -1 and 58 lie just outside the named range, and
    // 1000 lies far beyond it.
    for (qint32 type : {29, -1, 58, 1000})
        agg.add(rec(type, 1));
    EXPECT_TRUE(agg.records.isEmpty());
}

TEST(KStatsAggregatorTest, KeyIgnoresNodeTimeAndModuleButNotUserAgent)
{
    KStatsAggregator agg(60);
    KStatisticsRecord a = rec(1, 1, 1, 1);
    // Node, start time, module and end time differ from the first record, yet both fold into one:
    // 1 + 2 = 3, with two samples.
    KStatisticsRecord b = rec(1, 2, 1, 2);
    b.userModule = "other";
    b.untilTime = 999;
    agg.add(a);
    agg.add(b);
    expectOne(agg, 3, 2);

    KStatisticsRecord c = rec(1, 4);
    c.userAgent = "Mozilla";
    agg.add(c);
    EXPECT_EQ(agg.records.size(), 2);
}

// With no samples the weighted average would divide by zero. The expected result is the plain
// mean, (10 + 20) / 2 = 15, and the sample count stays 0.
TEST(KStatsAggregatorTest, AverageOfRecordsWithoutSamplesStaysANumber)
{
    KStatsAggregator agg(60);
    agg.add(rec(33, 10, 0));
    agg.add(rec(33, 20, 0));
    expectOne(agg, 15, 0);
}

TEST(KStatsAggregatorTest, FinalizeDividesOnlyTheTimeTypes)
{
    KStatsAggregator agg(60);
    // Nine types give nine separate aggregates. Types 40, 41, 42 and 56 are divided by 1000, so
    // 2500 becomes 2.5, and the others must stay as they are.
    for (qint32 type : {40, 41, 42, 56, 51, 52, 53, 57, 33})
        agg.add(rec(type, 2500));
    agg.finalize();
    for (const KStatisticsRecord& r : agg.records) {
        const bool divided = r.type == 40 || r.type == 41 || r.type == 42 || r.type == 56;
        EXPECT_DOUBLE_EQ(r.counter, divided ? 2.5 : 2500) << r.type;
    }
}

TEST(KStatsAggregatorTest, ToListOrdersByKeyTextAndCarriesFromTime)
{
    KStatsAggregator agg(60);
    // Keys are compared as text: "1005" sorts before "205", so type 10 comes ahead of type 2
    // although it was added later.
    agg.add(rec(2, 1));
    agg.add(rec(10, 1));
    agg.fromTime = 1000000020;
    // The caller owns the returned list. Making it does not empty the aggregator; that is left to
    // clear().
    std::unique_ptr<KStatisticsRecordList> list(agg.toList());
    ASSERT_EQ(list->records.size(), 2);
    EXPECT_EQ(list->records[0].type, 10);
    EXPECT_EQ(list->records[1].type, 2);
    EXPECT_EQ(list->time.toSecsSinceEpoch(), 1000000020);
    EXPECT_EQ(agg.records.size(), 2);
}

TEST(KStatsAggregatorTest, GetFirstOfEmptyIsADefaultRecord)
{
    const KStatisticsRecord r = KStatsAggregator(60).getFirst();
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.type, -1);
    EXPECT_EQ(r.subType, -1);
    EXPECT_EQ(r.appId, -1);
    EXPECT_EQ(r.nodeId, -1);
}

// The start is the last multiple of the interval not after the present: at 1000000030 with an
// interval of 60 it is 1000000020. The clock is read before and after, since a second may pass
// during the call.
TEST(KStatsAggregatorTest, ClearAlignsTheIntervalToTheEpoch)
{
    for (quint64 interval : {1ULL, 60ULL, 3600ULL, 86400ULL}) {
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        KStatsAggregator agg(interval);
        agg.add(rec(1, 1));
        agg.fromTime = 5;
        agg.clear();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        EXPECT_TRUE(agg.records.isEmpty());
        // The cast keeps the arithmetic signed; with the unsigned interval type, the start time
        // would be converted to unsigned as well.
        EXPECT_EQ(agg.fromTime % qint64(interval), 0);
        EXPECT_LE(agg.fromTime, after);
        EXPECT_GT(agg.fromTime + qint64(interval), before);
    }
    // No alignment for a zero interval, and no division by it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The constructor sets the start time itself, without a call to clear().
    EXPECT_GE(KStatsAggregator(0).fromTime, before);
}

} // namespace
