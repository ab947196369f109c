// The per-URL statistics records and their dump-file bytes, which the PHP
// workers write and apd reads.
#include "KApmAggregatedRecordsList.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>

#include <iterator>
#include <limits>

namespace {

// One request in a slot of 60 seconds. The URL is derived from the key, and the app id is 7, which
// the expected texts and bytes further down rely on.
KApmUrlRecord request(const QByteArray& key, qint64 time, qint64 memory = 0, qint64 from = 1500000000)
{
    KApmUrlRecord r;
    r.requestKey.key = key;
    r.requestUrl = "http://shop/" + key;
    r.requestTime = time;
    r.memoryUsage = memory;
    r.fromTime = from;
    r.untilTime = from + 60;
    r.appId = 7;
    return r;
}

// Adds one request for each time, with a memory use of ten times the time, all in the same slot.
// The number of times given is thus the record's sample count.
KApmAggregatedUrlRecord aggregated(const QByteArray& key, std::initializer_list<qint64> times, qint64 from = 1500000000)
{
    KApmAggregatedUrlRecord record;
    for (qint64 t : times)
        record.aggregateRecord(request(key, t, t * 10, from));
    return record;
}

// Lets the expected bytes be written with blanks between the fields.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The average is carried on from the old average and sample count, with the fraction dropped.
// After 100 and 200 it is 150; with 400 it becomes (150 * 2 + 400) / 3 = 233, and for memory (1500
// * 2 + 4000) / 3 = 2333.
TEST(KApmAggregatedUrlRecord, RequestsAddUpWithIntegerAverages)
{
    KApmAggregatedUrlRecord r = aggregated("k", {100});
    EXPECT_EQ(r.getRequestMinTime(), 100);
    EXPECT_EQ(r.getRequestAvgTime(), 100);
    EXPECT_EQ(r.getRequestMaxTime(), 100);
    EXPECT_EQ(r.getMemoryMaxUsage(), 1000);
    EXPECT_EQ(r.getMemoryAvgUsage(), 1000);
    EXPECT_EQ(r.getSamples(), 1);
    EXPECT_EQ(r.getFromTime(), 1500000000);
    EXPECT_EQ(r.getUntilTime(), 1500000060);
    EXPECT_EQ(r.getRequestUrl(), QByteArray("http://shop/k"));
    EXPECT_EQ(r.getAppId(), 7);

    r.aggregateRecord(request("k", 200, 2000));
    EXPECT_EQ(r.getRequestAvgTime(), 150);
    r.aggregateRecord(request("k", 400, 4000));
    EXPECT_EQ(r.getRequestMinTime(), 100);
    EXPECT_EQ(r.getRequestMaxTime(), 400);
    EXPECT_EQ(r.getRequestAvgTime(), 233);
    EXPECT_EQ(r.getMemoryAvgUsage(), 2333);
    EXPECT_EQ(r.getMemoryMaxUsage(), 4000);
    EXPECT_EQ(r.getSamples(), 3);
}

TEST(KApmAggregatedUrlRecord, CombiningWeighsBySamplesAndAZeroMinimumIsRefilled)
{
    KApmAggregatedUrlRecord one = aggregated("k", {100});
    // The merged average is weighted by samples: (100 * 1 + 200 * 3) / 4 = 175. The plain mean of
    // the two averages would be 150.
    one.aggregateRecord(aggregated("k", {200, 200, 200}));
    EXPECT_EQ(one.getSamples(), 4);
    EXPECT_EQ(one.getRequestAvgTime(), 175);
    EXPECT_EQ(one.getRequestMinTime(), 100);

    KApmAggregatedUrlRecord zeroMin = aggregated("k", {50});
    zeroMin.setRequestMinTime(0);
    KApmAggregatedUrlRecord r = aggregated("k", {100});
    r.aggregateRecord(zeroMin);
    // Merging takes the lower minimum, even a 0. The next single request treats that 0 as not set
    // and puts its own time there, so the result is 300 although 100 was seen earlier.
    EXPECT_EQ(r.getRequestMinTime(), 0);
    r.aggregateRecord(request("k", 300));
    EXPECT_EQ(r.getRequestMinTime(), 300);

    // Two empty records: no division by the zero total.
    KApmAggregatedUrlRecord empty;
    empty.aggregateRecord(KApmAggregatedUrlRecord());
    EXPECT_EQ(empty.getSamples(), 0);
    EXPECT_EQ(empty.getRequestAvgTime(), 0);
}

// Large counts and values from dump files: the products pass 64 bits, the
// weighted means do not, and come out exact.
TEST(KApmAggregatedUrlRecord, LargeCountsAndValuesAverageWithoutOverflow)
{
    struct Case {
        int samplesA;
        qint64 valueA;
        int samplesB;
        qint64 valueB;
        qint64 mean;
    };
    const qint64 big = 72340172838076673; // 0x0101010101010101
    const qint64 max = std::numeric_limits<qint64>::max();
    // In the second row the exact mean lies just below 72340168543109631 and is cut to ...630; a
    // double could not hold that many digits. The third row's mean lies midway between its two
    // values, and the fourth does the same work with negative ones. The last gives (3 * 10 + 20) /
    // 4 = 12.5, cut to 12.
    const Case cases[] = {
        {16843009, big, 16843009, big, big},
        {16843009, big, 1, 0, 72340168543109630},
        {2000000000, max, 2000000000, max - 2, max - 1},
        {1, -max, 2000000000, -max, -max},
        {3, 10, 1, 20, 12}, // truncated as before
    };
    for (const Case& c : cases) {
        KApmAggregatedUrlRecord a;
        a.setSamples(c.samplesA);
        a.setRequestAvgTime(c.valueA);
        a.setMemoryAvgUsage(c.valueA);
        KApmAggregatedUrlRecord b;
        b.setSamples(c.samplesB);
        b.setRequestAvgTime(c.valueB);
        b.setMemoryAvgUsage(c.valueB);
        a.aggregateRecord(b);
        EXPECT_EQ(a.getRequestAvgTime(), c.mean) << c.samplesA << " x " << c.valueA << ", " << c.samplesB << " x " << c.valueB;
        EXPECT_EQ(a.getMemoryAvgUsage(), c.mean);
    }

    // One request more on a record of many samples.
    KApmAggregatedUrlRecord r;
    r.setSamples(16843009);
    r.setRequestAvgTime(big);
    r.setMemoryAvgUsage(big);
    // A single request takes another overload than a merged record and needs the same wide
    // arithmetic: the old average times 16843009 is already far beyond 64 bits.
    r.aggregateRecord(request("k", big, big));
    EXPECT_EQ(r.getRequestAvgTime(), big);
    EXPECT_EQ(r.getMemoryAvgUsage(), big);
    EXPECT_EQ(r.getSamples(), 16843010);
}

TEST(KApmAggregatedUrlRecord, AggregationKeyIsKeyTextAndSlot)
{
    KApmAggregatedUrlRecord a("abc", 1500000000, 1500000060);
    EXPECT_EQ(a.getAggKey(), QStringLiteral("abc###1500000000"));
    // The key's length is given, so it really holds a zero byte. The text form ends there, and
    // "cd" does not show in the aggregation key.
    EXPECT_EQ(KApmAggregatedUrlRecord(QByteArray("ab\0cd", 5), 5, 6).getAggKey(), QStringLiteral("ab###5"));
    EXPECT_EQ(KApmAggregatedUrlRecord().getAggKey(), QString());

    // Records join only if key and slot are both the same: the two "b" become one with the average
    // (10 + 30) / 2 = 20, while the two "a" lie in different slots and stay apart. The result is
    // ordered by aggregation key, not by input.
    const KApmAggregatedUrlRecord::List_t list = KApmAggregatedUrlRecord::aggergateList(
        {aggregated("b", {10}), aggregated("a", {20}, 1500000000), aggregated("a", {30}, 1500000060),
         aggregated("b", {30})});
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].getAggKey(), QStringLiteral("a###1500000000"));
    EXPECT_EQ(list[1].getAggKey(), QStringLiteral("a###1500000060"));
    EXPECT_EQ(list[2].getAggKey(), QStringLiteral("b###1500000000"));
    EXPECT_EQ(list[2].getSamples(), 2);
    EXPECT_EQ(list[2].getRequestAvgTime(), 20);
}

// URLs often hold percent signs, and QString::arg takes %1 for a place marker. Filled in one after
// the other, "a%1" at 12 and "a1%1" at 2 would both turn into "a12" and share one aggregation key,
// which is why these two are in the table.
TEST(KApmAggregatedUrlRecord, MarkersInAKeyAreText)
{
    struct Case
    {
        QByteArray key;
        qint64 from;
        const char* aggKey;
        const char* text;
    };
    const Case cases[] = {
        {"/a?q=%1F", 1500000000, "/a?q=%1F###1500000000", "1500000000 /a?q=%1F [1 samples][app 7][oxlens 0]"},
        {"a%1", 12, "a%1###12", "12 a%1 [1 samples][app 7][oxlens 0]"},
        {"a1%1", 2, "a1%1###2", "2 a1%1 [1 samples][app 7][oxlens 0]"},
        {"/p%2F%3", 60, "/p%2F%3###60", "60 /p%2F%3 [1 samples][app 7][oxlens 0]"},
        {"100%%", 5, "100%%###5", "5 100%% [1 samples][app 7][oxlens 0]"},
    };
    KApmAggregatedUrlRecord::List_t records;
    for (const Case& c : cases) {
        const KApmAggregatedUrlRecord record = aggregated(c.key, {10}, c.from);
        EXPECT_EQ(record.getAggKey(), QLatin1String(c.aggKey)) << c.key.constData();
        EXPECT_EQ(record.toString(), QLatin1String(c.text)) << c.key.constData();
        records << record;
    }
    // "a%1" at 12 and "a1%1" at 2 are two slots of two keys, never summed.
    EXPECT_EQ(KApmAggregatedUrlRecord::aggergateList(records).size(), int(std::size(cases)));
}

TEST(KApmAggregatedRecordsList, ARecordHasItsGoldenBytes)
{
    KApmAggregatedUrlRecord r = aggregated("k", {5});
    // The second request carries a reference, so the reference list in the expected bytes is not
    // empty.
    KApmUrlRecord withRef = request("k", 7, 70);
    withRef.oxlenRefs.append({9, 1500000001, 1499999400});
    r.aggregateRecord(withRef);
    KApmUrlRecord::RequestKey key = r.getRequestKey();
    // Set to true so that the flag shows as 01 and cannot be mistaken for a zero byte of a
    // neighbouring field.
    key.isRoute = true;
    r.setRequestKey(key);
    KApmAggregatedRecordsList list;
    list.addRecord(r);

    // After the record count come a marker, the key with its length, the route flag and the URL
    // with its length. Then follow minimum, maximum and average time, maximum and average memory,
    // and the slot's start and end, 8 bytes each. Samples, app id and reference count take 4 bytes
    // each, and a reference is three 8-byte numbers. The averages are (5 + 7) / 2 = 6 and (50 +
    // 70) / 2 = 60, or 3c.
    EXPECT_EQ(QString::fromLatin1(list.toByteArray().toHex()), QString::fromLatin1(hex("00000001"
                                              "00000001 00000001 6b 01 0000000d 687474703a2f2f73686f702f6b"
                                              "0000000000000005 0000000000000007 0000000000000006"
                                              "0000000000000046 000000000000003c"
                                              "0000000059682f00 0000000059682f3c"
                                              "00000002 00000007 00000001"
                                              "0000000000000009 0000000059682f01 0000000059682ca8")
                                              .toHex()));
}

TEST(KApmAggregatedRecordsList, BytesReadBackSlotBySlot)
{
    KApmAggregatedRecordsList empty;
    EXPECT_EQ(empty.toByteArray(), hex("00000000"));
    empty.fromByteArray(hex("00000000"));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.toString(), QStringLiteral("[empty data]"));

    KApmAggregatedRecordsList list;
    // The latest slot is added first to show that slots come out by start time. Within a slot the
    // order of adding stays, so "b" remains ahead of "a".
    list.addRecord(aggregated("late", {1}, 1500000060));
    list.addRecord(aggregated("b", {2}));
    list.addRecord(aggregated("a", {3}));
    list.addRecord(KApmAggregatedUrlRecord(QByteArray(), 1500000000, 1500000060)); // dropped on reading
    const QByteArray bytes = list.toByteArray();
    // The count still includes the record without a key; it is only fromByteArray that leaves it
    // out.
    EXPECT_EQ(bytes.left(4), hex("00000004"));

    KApmAggregatedRecordsList back;
    back.fromByteArray(bytes);
    EXPECT_EQ(back.getFromTimes(), (QList<qint64>{1500000000, 1500000060}));
    const KApmAggregatedUrlRecord::List_t first = back.getByFromTime(1500000000);
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].getRequestKey().key, QByteArray("b"));
    EXPECT_EQ(first[1].getRequestKey().key, QByteArray("a"));
    EXPECT_EQ(back.toString(), QStringLiteral("1500000000 b [1 samples][app 7][oxlens 0], "
                                              "1500000000 a [1 samples][app 7][oxlens 0]\n"
                                              "1500000060 late [1 samples][app 7][oxlens 0]"));

    // Reading again appends: the key occurs twice until aggregated.
    back.fromByteArray(bytes);
    EXPECT_EQ(back.getByFromTime(1500000000).size(), 4);
    EXPECT_EQ(back.getLowestFromTime(), 1500000000);
}

TEST(KApmAggregatedRecordsList, CutAndHostileBytesCostOnlyTheirLength)
{
    KApmAggregatedRecordsList one;
    KApmUrlRecord withRef = request("key", 7);
    withRef.oxlenRefs.append({1, 2, 3});
    KApmAggregatedUrlRecord r;
    r.aggregateRecord(withRef);
    one.addRecord(r);
    const QByteArray full = one.toByteArray();
    // Record count, marker and key length take 4 bytes each, and the key itself has 3.
    const int afterKey = 4 + 4 + 4 + 3;

    struct Case {
        const char* name;
        QByteArray bytes;
        int records;
    };
    // The last 28 bytes are the reference count and one reference of 24 bytes. Only the count is
    // replaced, so it announces 0x7fffffff references where one is present.
    const QByteArray hugeRefs = full.left(full.size() - 28) + hex("7fffffff") + full.right(24);
    QByteArray hugeCount = full;
    hugeCount.replace(0, 4, hex("7fffffff"));
    // A record counts as soon as its key is complete, even if everything behind it is cut off.
    // Counts are upper limits: reading ends where the bytes do, and a negative one reads nothing.
    // An unknown marker costs just its own 4 bytes, so the record after it is still found.
    const Case cases[] = {
        {"cut inside the key", full.left(afterKey - 1), 0},
        {"cut right after the key", full.left(afterKey), 1},
        {"negative count", hex("ffffffff") + full.mid(4), 0},
        {"count far above the bytes", hugeCount, 1},
        {"reference count far above the bytes", hugeRefs, 1},
        {"unknown marker then a record", hex("00000002 00000005") + full.mid(4), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KApmAggregatedRecordsList list;
        list.fromByteArray(c.bytes);
        int count = 0;
        for (const auto& slot : list)
            count += slot.size();
        EXPECT_EQ(count, c.records);
        for (const auto& slot : list)
            for (const KApmAggregatedUrlRecord& rec : slot)
                EXPECT_LE(rec.getOxlenReferences().size(), 1);
    }

    KApmAggregatedRecordsList cut;
    cut.fromByteArray(full.left(afterKey));
    // The slot's start was cut off and reads as 0, so the record is filed under slot 0. If that
    // slot were empty, value(0) would give a default record and the key check would fail cleanly.
    const KApmAggregatedUrlRecord kept = cut.getByFromTime(0).value(0);
    EXPECT_EQ(kept.getRequestKey().key, QByteArray("key"));
    EXPECT_EQ(kept.getSamples(), 0);
    EXPECT_TRUE(kept.getOxlenReferences().isEmpty());
}

TEST(KApmAggregatedRecordsList, MergingCombinesSharedKeysAndAppendsTheRest)
{
    KApmAggregatedRecordsList mine;
    mine.addRecord(aggregated("B", {100}));
    mine.addRecord(aggregated("own", {1}, 1500000120));
    KApmAggregatedRecordsList other;
    other.addRecord(aggregated("A", {10}));
    other.addRecord(aggregated("B", {300}));
    other.addRecord(aggregated("new", {1}, 1500000060));
    other.addRecord(aggregated("new", {3}, 1500000060));

    // For the slot both lists have, "B" is combined where it stands, (100 + 300) / 2 = 200, and
    // "A" is added behind it. The slot at 1500000120, which only this list has, is left as it is.
    mine.aggregateAnotherList(other);
    EXPECT_EQ(mine.getFromTimes(), (QList<qint64>{1500000000, 1500000060, 1500000120}));
    const KApmAggregatedUrlRecord::List_t shared = mine.getByFromTime(1500000000);
    ASSERT_EQ(shared.size(), 2);
    EXPECT_EQ(shared[0].getRequestKey().key, QByteArray("B"));
    EXPECT_EQ(shared[0].getSamples(), 2);
    EXPECT_EQ(shared[0].getRequestAvgTime(), 200);
    EXPECT_EQ(shared[1].getRequestKey().key, QByteArray("A"));
    // A slot only the other list had is copied as it is, not aggregated.
    EXPECT_EQ(mine.getByFromTime(1500000060).size(), 2);
    EXPECT_EQ(mine.getByFromTime(1500000120).size(), 1);

    KApmAggregatedRecordsList withEmptySlot;
    withEmptySlot.addFromTimeList(42, {});
    withEmptySlot.addRecord(aggregated("x", {1}));
    // Slot 42 comes before the one that holds "x", and the text for the empty slot is all that
    // toString returns.
    EXPECT_EQ(withEmptySlot.toString(), QStringLiteral("no data for 42"));
}

} // namespace
