/*
 * Fixes the byte form of single statistics records and of the list that carries them, and checks
 * the texts made from a record. A list is a record count, the records one after another, then a
 * 13-byte date and time. Reading goes through the list, so the round trips wrap a record in one.
 * The later tests feed altered or shortened bytes to fromByteArray() and check both its result and
 * what the list holds afterwards.
 */
#include "KStatisticsRecord.h"
#include "KStatisticsRecordList.h"
#include "KStatsAggKey.h"
#include "UtcZone.h"

#include <gtest/gtest.h>

namespace {

// Turns hex text into bytes; the spaces serve only to group the expected values by field.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray recordBytes(const KStatisticsRecord& record)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Pinned before the first write, so that the expected bytes do not depend on the stream format
    // of the Qt version in use.
    stream.setVersion(QDataStream::Qt_5_5);
    record.toByteArray(stream);
    return bytes;
}

// Writes and reads one record by way of a list. The checks are EXPECT because the fatal ASSERT
// macros cannot be used in a function that returns a value. After a failed read, value(0) gives a
// default record instead of reaching outside the list.
KStatisticsRecord roundTrip(const KStatisticsRecord& record)
{
    KStatisticsRecordList list(0);
    list.records << record;
    KStatisticsRecordList back;
    EXPECT_TRUE(back.fromByteArray(list.toByteArray()));
    EXPECT_EQ(back.records.size(), 1);
    return back.records.value(0);
}

class KStatisticsRecordTest : public ::testing::Test
{
protected:
    // The list's time is written as local date and time, so its bytes are fixed only when the zone
    // is.
    void SetUp() override { useUtcZone(); }
};

// Four 32-bit integers (16), the counter as a double (8), two 32-bit times (8), then user module,
// name space, sample count and user agent at 4 bytes each make 48. The module and the agent are
// null (ffffffff) by default, but the name space is empty (00000000).
TEST_F(KStatisticsRecordTest, DefaultRecordHasItsFortyEightGoldenBytes)
{
    EXPECT_EQ(recordBytes(KStatisticsRecord()).toHex(),
              hex("ffffffff ffffffff ffffffff ffffffff 0000000000000000 00000000 00000000"
                  " ffffffff 00000000 00000000 ffffffff")
                  .toHex());
}

TEST_F(KStatisticsRecordTest, FilledRecordIsWrittenFieldByFieldBigEndian)
{
    KStatisticsRecord r;
    r.id = 77; // not part of the byte form
    r.type = 15;
    r.subType = 2;
    r.appId = 3;
    r.nodeId = 4;
    // 12.5 has an exact binary form, 4029000000000000, so the comparison needs no tolerance.
    r.counter = 12.5;
    r.fromTime = 0x100;
    r.untilTime = 0x13c;
    r.userModule = "um";
    r.nameSpace = "ns";
    r.samples = 9;
    r.userAgent = "UA";
    EXPECT_EQ(recordBytes(r).toHex(), hex("0000000f 00000002 00000003 00000004 4029000000000000 00000100 0000013c"
                                          " 00000002 756d 00000002 6e73 00000009 00000002 5541")
                                          .toHex());
}

TEST_F(KStatisticsRecordTest, EmptyListFromUnixTimeIsCountAndLocalDateTime)
{
    // 1000000020 is 2001-09-09 01:47:00: Julian day 2452162, 6420000 ms, spec 0.
    EXPECT_EQ(KStatisticsRecordList(1000000020).toByteArray().toHex(),
              hex("00000000 0000000000256ac2 0061f620 00").toHex());
}

TEST_F(KStatisticsRecordTest, ListRoundTripKeepsRecordsOrderAndTime)
{
    KStatisticsRecordList list(1000000020);
    for (int i = 0; i < 3; ++i) {
        KStatisticsRecord r;
        r.type = i;
        r.counter = i + 0.25;
        r.samples = 10 * i;
        list.records << r;
    }
    const QByteArray bytes = list.toByteArray();
    // The count takes 4 bytes, each record 48 as its texts are null or empty, and the time 13: 8
    // for the day, 4 for the milliseconds, 1 for the time spec. That is 161 in all.
    EXPECT_EQ(bytes.size(), 4 + 3 * 48 + 13);

    KStatisticsRecordList back;
    ASSERT_TRUE(back.fromByteArray(bytes));
    ASSERT_EQ(back.records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.records[i].type, i);
        EXPECT_DOUBLE_EQ(back.records[i].counter, i + 0.25);
        EXPECT_EQ(back.records[i].samples, 10 * i);
        // The id is not transmitted, so a record that was read has the default.
        EXPECT_EQ(back.records[i].id, -1);
    }
    EXPECT_EQ(back.time.toSecsSinceEpoch(), 1000000020);
    EXPECT_EQ(back.time.timeSpec(), Qt::LocalTime);
}

// Null and empty differ in the byte form, and both must survive the trip. A default record already
// holds one of each kind: a null module and an empty name space.
TEST_F(KStatisticsRecordTest, NullAndEmptyTextsStayApart)
{
    KStatisticsRecord r;
    r.userModule = QByteArray("");
    r.nameSpace = QByteArray();
    r.userAgent = QByteArray();
    const KStatisticsRecord back = roundTrip(r);
    EXPECT_FALSE(back.userModule.isNull());
    EXPECT_TRUE(back.userModule.isEmpty());
    EXPECT_TRUE(back.nameSpace.isNull());
    EXPECT_TRUE(back.userAgent.isNull());

    const KStatisticsRecord defaults = roundTrip(KStatisticsRecord());
    EXPECT_TRUE(defaults.userModule.isNull());
    EXPECT_FALSE(defaults.nameSpace.isNull());
}

// The fields are 64 bits wide but the byte form has 32 for each. The upper half is dropped on
// writing, so 2^32 + 5 becomes 5, and reading takes the bits as unsigned, so -1 comes back as
// 4294967295.
TEST_F(KStatisticsRecordTest, TimesTravelAsTheirLowThirtyTwoBits)
{
    struct Case
    {
        qint64 written;
        const char* bytes;
        qint64 read;
    } cases[] = {
        {(qint64(1) << 32) + 5, "00000005", 5},
        {-1, "ffffffff", 4294967295LL},
        {1000000020, "3b9aca14", 1000000020},
    };
    for (const Case& c : cases) {
        KStatisticsRecord r;
        r.fromTime = c.written;
        r.untilTime = c.written;
        // The two times start at byte 24, after four integers (16) and the counter (8). Both hold
        // the same value, so the expected text is the same eight digits twice.
        EXPECT_EQ(recordBytes(r).mid(24, 8).toHex(), QByteArray(c.bytes) + c.bytes) << c.written;
        const KStatisticsRecord back = roundTrip(r);
        EXPECT_EQ(back.fromTime, c.read);
        EXPECT_EQ(back.untilTime, c.read);
    }
}

TEST_F(KStatisticsRecordTest, UniqueIdAndDescription)
{
    KStatisticsRecord r;
    EXPECT_EQ(r.getUniqueId(), QStringLiteral("-1:-1:-1:-1:0"));
    r.type = 15;
    r.subType = 0;
    r.nodeId = 2;
    r.appId = 7;
    r.fromTime = 1000000020;
    // The parts are type, sub type, node, application and start time; the node stands before the
    // application here, unlike in the byte form.
    EXPECT_EQ(r.getUniqueId(), QStringLiteral("15:0:2:7:1000000020"));

    r.counter = 12.5;
    r.nameSpace = "";
    EXPECT_EQ(r.toString(), QStringLiteral("Record: PageCache_Hits SubType: 0 Counter: 12.5 NameSpace: "));
    r.type = 99;
    r.counter = 1234567.0;
    r.nameSpace = QByteArray("ab\0cd", 5);
    // A type with no name leaves its place blank, the counter is shown with six significant
    // digits, and the name space ends at its first zero byte.
    EXPECT_EQ(r.toString(), QStringLiteral("Record:  SubType: 0 Counter: 1.23457e+06 NameSpace: ab"));
}

// Both ends of the range and the first value outside each are tried. A number without a name gives
// an empty string, so callers may pass a type they did not check.
TEST_F(KStatisticsRecordTest, TypeNamesCoverZeroToFiftySeven)
{
    EXPECT_EQ(KStatisticsRecord::typeName(0), QStringLiteral("Bytefast_CacheUtilization"));
    EXPECT_EQ(KStatisticsRecord::typeName(29), QStringLiteral("Monitor_NumOfEvents"));
    EXPECT_EQ(KStatisticsRecord::typeName(43), QStringLiteral("General_ActiveSessions"));
    EXPECT_EQ(KStatisticsRecord::typeName(57), QStringLiteral("General_MobileOutputSendTime"));
    EXPECT_TRUE(KStatisticsRecord::typeName(58).isEmpty());
    EXPECT_TRUE(KStatisticsRecord::typeName(-1).isEmpty());
}

TEST_F(KStatisticsRecordTest, AggregationKeyTexts)
{
    KStatisticsRecord r;
    r.type = 1;
    r.subType = 2;
    r.nameSpace = "ns";
    r.userAgent = "";
    // The key text is type 1, sub type 2, application -1, then the name space and the user agent,
    // with nothing in between. toStringForDb() leaves the user agent out.
    EXPECT_EQ(KStatsAggKey(r).toString(), QByteArray("12-1ns"));
    r.userAgent = "x";
    EXPECT_EQ(KStatsAggKey(r).toString(), QByteArray("12-1nsx"));
    EXPECT_EQ(KStatsAggKey(r).toStringForDb(), QByteArray("12-1ns"));

    // Without separators, digits that run together name one key.
    KStatisticsRecord a, b;
    a.type = 1;
    a.subType = 23;
    b.type = 12;
    b.subType = 3;
    EXPECT_EQ(KStatsAggKey(a).toString(), KStatsAggKey(b).toString());
}

TEST_F(KStatisticsRecordTest, NegativeCountReadsNoRecordsButTheTime)
{
    QByteArray bytes = KStatisticsRecordList(1000000020).toByteArray();
    // As a signed number ffffff00 is -256. The time follows the count directly in these bytes, so
    // it can still be read.
    bytes.replace(0, 4, hex("ffffff00"));
    KStatisticsRecordList list;
    // Put in beforehand to show that reading discards what the list held.
    list.records << KStatisticsRecord();
    EXPECT_TRUE(list.fromByteArray(bytes));
    EXPECT_TRUE(list.records.isEmpty());
    EXPECT_EQ(list.time.toSecsSinceEpoch(), 1000000020);
}

TEST_F(KStatisticsRecordTest, ShortOrHostileContentKeepsOnlyWholeRecords)
{
    KStatisticsRecordList list(1000000020);
    list.records << KStatisticsRecord() << KStatisticsRecord();
    const QByteArray whole = list.toByteArray();

    // Cut inside the second record: the first survives, the rest is reported.
    KStatisticsRecordList cut;
    // 72 bytes: the count (4), the first record (48) and 20 bytes of the second.
    EXPECT_FALSE(cut.fromByteArray(whole.left(4 + 48 + 20)));
    EXPECT_EQ(cut.records.size(), 1);
    EXPECT_TRUE(cut.time.isNull());

    // A count of two billion over a few bytes neither loops nor allocates by it.
    QByteArray hostile = whole;
    hostile.replace(0, 4, hex("7fffffff"));
    KStatisticsRecordList big;
    EXPECT_FALSE(big.fromByteArray(hostile));
    // Two records are really there. The third would have to come from the 13 bytes of the time,
    // which are too few, so reading stops with failure.
    EXPECT_EQ(big.records.size(), 2);

    // A text length far beyond the data.
    QByteArray longText = whole;
    // Offset 32 within the first record is the length of its user module, after 16 bytes of
    // integers, 8 of counter and 8 of times. As that record cannot be completed, none is kept.
    longText.replace(4 + 32, 4, hex("7ffffff0"));
    KStatisticsRecordList bad;
    EXPECT_FALSE(bad.fromByteArray(longText));
    EXPECT_TRUE(bad.records.isEmpty());

    KStatisticsRecordList empty;
    EXPECT_FALSE(empty.fromByteArray(QByteArray()));
    EXPECT_TRUE(empty.records.isEmpty());
}

TEST_F(KStatisticsRecordTest, UnknownTimeSpecIsRefusedAndTheListStaysWritable)
{
    const QByteArray whole = KStatisticsRecordList(1000000020).toByteArray();
    // The count, the day, the time of day, then the time-spec byte.
    const int specAt = 4 + 8 + 4;
    ASSERT_EQ(whole.at(specAt), char(Qt::LocalTime));
    // Qt's time specs run from 0 to 3, so 4 is the first value beyond them.
    for (const char spec : {char(4), char(0x7f), char(0xff)}) {
        QByteArray bytes = whole;
        bytes[specAt] = spec;
        KStatisticsRecordList list;
        EXPECT_FALSE(list.fromByteArray(bytes)) << int(spec);
        EXPECT_TRUE(list.time.isNull()) << int(spec);
        // Written back, the list must not take Qt down.
        KStatisticsRecordList back;
        EXPECT_TRUE(back.fromByteArray(list.toByteArray()));
    }
    // The counterpart: only that same byte differs, and with a known spec the list is accepted.
    KStatisticsRecordList utc;
    QByteArray bytes = whole;
    bytes[specAt] = char(Qt::UTC);
    EXPECT_TRUE(utc.fromByteArray(bytes));
}

// Reading ends with the time and does not demand that the input ends there too.
TEST_F(KStatisticsRecordTest, ExtraBytesAfterTheTimeAreIgnored)
{
    KStatisticsRecordList list(1000000020);
    list.records << KStatisticsRecord();
    KStatisticsRecordList back;
    EXPECT_TRUE(back.fromByteArray(list.toByteArray() + "trailing"));
    EXPECT_EQ(back.records.size(), 1);
}

} // namespace
