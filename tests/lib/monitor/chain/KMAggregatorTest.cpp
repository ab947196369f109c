#include "KMAggregator.h"

#include <gtest/gtest.h>

namespace
{
struct Verdict
{
    AggResult_t result;
    Repeats_t count;
    Repeats_t delta;
};

Verdict occur(KMAggregator& aggregator, qint64 t, const AggKey_t& key = "K", Repeats_t count = 1,
              bool groupOfOne = false)
{
    AggResultData result;
    aggregator.aggregate(key, t, result, count, groupOfOne);
    return {result.getResult(), result.getRepeatCount(), result.getRepeatCountDelta()};
}
} // namespace

TEST(KMAggregator, WorkedExampleOfOneKeyEverySecond)
{
    KMAggregator aggregator(300, 300, false);
    QList<qint64> points;
    QList<Repeats_t> deltas;
    Verdict first = occur(aggregator, 1000);
    EXPECT_EQ(first.result, AR_FIRST_TIME);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.delta, 1);
    EXPECT_EQ(occur(aggregator, 1001).result, AR_AGGREGATED);
    for (qint64 t = 1002; t <= 2110; ++t) {
        const Verdict v = occur(aggregator, t);
        if (v.result == AR_REPORTING_POINT) {
            points << t;
            deltas << v.delta;
        } else {
            ASSERT_EQ(v.result, AR_AGGREGATED) << t;
        }
        if (t == 1002) {
            EXPECT_EQ(v.count, 3);
        }
    }
    EXPECT_EQ(points, (QList<qint64>{1002, 1006, 1014, 1030, 1062, 1126, 1254, 1510, 1810, 2110}));
    EXPECT_EQ(deltas, (QList<Repeats_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));

    // Quiet, then again after the TTL: the ended period is described, and the
    // occurrence opens a new one.
    occur(aggregator, 2111);
    occur(aggregator, 2112);
    AggResultData result;
    aggregator.aggregate("K", 2412, result, 1, false);
    EXPECT_EQ(result.getResult(), AR_TTL_ELAPSED);
    EXPECT_EQ(result.getRepeatCount(), 2112 - 1000 + 1);
    EXPECT_EQ(result.getRepeatCountDelta(), 2);
    EXPECT_EQ(result.getPrevOccurrence(), 2112);
    EXPECT_EQ(occur(aggregator, 2413).result, AR_AGGREGATED);
    EXPECT_EQ(occur(aggregator, 2414).result, AR_REPORTING_POINT);
}

TEST(KMAggregator, TtlBoundaryAndTheOneDayLimit)
{
    KMAggregator aggregator(300, 300, false);
    occur(aggregator, 1000);
    occur(aggregator, 1001);
    EXPECT_NE(occur(aggregator, 1300).result, AR_TTL_ELAPSED); // 299 s after the last one
    EXPECT_EQ(occur(aggregator, 1600).result, AR_TTL_ELAPSED); // exactly the TTL

    KMAggregator noTtl(0, 300, false);
    occur(noTtl, 1000);
    EXPECT_NE(occur(noTtl, 1000 + 86400).result, AR_TTL_ELAPSED);
    EXPECT_EQ(occur(noTtl, 1000 + 86401).result, AR_TTL_ELAPSED);
}

TEST(KMAggregator, OccurrencesOlderThanTheFirstAreCountedToo)
{
    // Two workers' reports of one key arrive newest first; a third worker
    // reports 4 occurrences at its reporting point.
    KMAggregator aggregator(300, 300, false);
    EXPECT_EQ(occur(aggregator, 1001).result, AR_FIRST_TIME);
    const Verdict older = occur(aggregator, 1000);
    EXPECT_EQ(older.result, AR_AGGREGATED);
    EXPECT_EQ(older.count, 2);
    EXPECT_EQ(occur(aggregator, 999, "K", 4).count, 6);
    // The next reporting point hands out every one of them.
    const Verdict point = occur(aggregator, 1003);
    EXPECT_EQ(point.result, AR_REPORTING_POINT);
    EXPECT_EQ(point.count, 7);
    EXPECT_EQ(point.delta, 6);
}

TEST(KMAggregator, GroupOfOneAndDisabledAggregation)
{
    KMAggregator aggregator(300, 300, false);
    for (qint64 t : {1000, 1001, 1002}) {
        const Verdict v = occur(aggregator, t, "G", 1, true);
        EXPECT_EQ(v.result, AR_FIRST_TIME);
        EXPECT_EQ(v.count, 1);
    }
    const Verdict late = occur(aggregator, 1400, "G", 1, true);
    EXPECT_EQ(late.result, AR_TTL_ELAPSED);
    EXPECT_EQ(late.count, 1);

    KMAggregator disabled(300, 300, true);
    EXPECT_EQ(occur(disabled, 1000).result, AR_FIRST_TIME);
    for (qint64 t : {1000, 1001, 1001}) {
        const Verdict v = occur(disabled, t);
        EXPECT_EQ(v.result, AR_REPORTING_POINT);
        EXPECT_EQ(v.delta, 1);
    }
}

TEST(KMAggregator, DeletedKeysStartAfresh)
{
    KMAggregator aggregator(300, 300, false);
    occur(aggregator, 1000, "A", 5);
    occur(aggregator, 1000, "B");
    aggregator.deleteAggKey("A");
    // A reset keeps the last delta base: the first verdict's delta is the
    // count minus the old base.
    const Verdict again = occur(aggregator, 1001, "A", 1);
    EXPECT_EQ(again.result, AR_FIRST_TIME);
    EXPECT_EQ(again.delta, 1 - 5);
    occur(aggregator, 1002, "A");
    EXPECT_EQ(occur(aggregator, 1003, "A").delta, 2);

    aggregator.deleteAllAggKeys();
    EXPECT_EQ(occur(aggregator, 1004, "B").result, AR_FIRST_TIME);
    KMAggregator empty(300, 300, false);
    empty.deleteAllAggKeys();
    EXPECT_TRUE(empty.getAggData().isEmpty());
}

TEST(KMAggregator, IdleRecordsWithNothingUnreportedAreDropped)
{
    KMAggregator aggregator(300, 300, false);
    // A stream of unique keys, as in unique-events mode.
    for (int i = 0; i < 1000; ++i)
        occur(aggregator, 1000, "U" + QByteArray::number(i));
    // This key has an occurrence that was only counted.
    occur(aggregator, 1000, "held");
    occur(aggregator, 1001, "held");
    EXPECT_EQ(aggregator.getAggData().size(), 1001);

    occur(aggregator, 1302, "new");
    EXPECT_EQ(aggregator.getAggData().size(), 2);
    EXPECT_TRUE(aggregator.getAggData().contains("held"));
    // The counted occurrence is still handed out at the key's next occurrence.
    AggResultData result;
    aggregator.aggregate("held", 1700, result, 1, false);
    EXPECT_EQ(result.getResult(), AR_TTL_ELAPSED);
    EXPECT_EQ(result.getRepeatCountDelta(), 1);
    // A dropped key comes back as a first occurrence.
    EXPECT_EQ(occur(aggregator, 1700, "U7").result, AR_FIRST_TIME);
}
