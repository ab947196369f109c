/*
 * Checks the page cache statistics message: its body and frame bytes, the identifier and
 * description texts, summing and copying, and the row it stores. The frame written by
 * appendToFrame() is held against a QDataStream rendering of the message type and the serialize()
 * body, so both encoders must change together. Keys and rule names are arbitrary bytes, and
 * several tests therefore use zero bytes, percent signs, and empty or null values. Storing runs
 * against a temporary SQLite file.
 */
#include "KDbConnection.h"
#include "KPageCacheStatsMessage.h"
#include "TestHex.h"

#include <QtCore/QDataStream>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

// The order is application, node, counter type, value, rule name, rule id, specific key, time
// stamp. The 46 bytes are three 32-bit integers (12), the value (8), the name's length and two
// characters (6), the rule id (8), the null key's length (4) and the time stamp (8).
TEST(KPageCacheStatsMessageTest, AMatchMessageIsItsFieldsInStreamOrder)
{
    KPageCacheStatsMessage message;
    EXPECT_EQ(message.getMessageType(), kStatsMsgTypePageCache);
    EXPECT_EQ(message.getCounterType(), -1);
    EXPECT_EQ(message.getRuleId(), 0);
    message.setRuleId(7);
    message.setRuleName("r1");
    message.setAppId(3);
    message.setTimestamp(1500000000);
    message.setCounterType(KPageCacheStatsMessage::kMatchRequest);
    message.setCounterValue(1);
    const QByteArray body = message.serialize();
    EXPECT_EQ(hex(body.toStdString()), "00 00 00 03 "             // application
                                       "00 00 00 00 "             // node 0 in a match message
                                       "00 00 00 00 "             // counter type 0
                                       "00 00 00 00 00 00 00 01 " // value
                                       "00 00 00 02 72 31 "       // rule name
                                       "00 00 00 00 00 00 00 07 " // rule id
                                       "FF FF FF FF "             // null specific key
                                       "00 00 00 00 59 68 2F 00");
    EXPECT_EQ(body.size(), 46);

    // The second message fills the node and the specific key and leaves the rule name out. The
    // name must come back null, not merely empty.
    KPageCacheStatsMessage hit;
    hit.setSpecificKey("abc");
    hit.setNodeId(2);
    hit.setCounterType(KPageCacheStatsMessage::kHit);
    KPageCacheStatsMessage received;
    received.unserialize(hit.serialize());
    EXPECT_EQ(received.getSpecificKey(), QByteArray("abc"));
    EXPECT_EQ(received.getNodeId(), 2);
    EXPECT_EQ(received.getCounterType(), 1);
    EXPECT_TRUE(received.getRuleName().isNull());
}

TEST(KPageCacheStatsMessageTest, TheFrameEntryIsWrittenAsTheDataStreamWritesIt)
{
    // One message has its defaults and the other sets every field of the body. The value and the
    // rule id exceed 32 bits, and the rule name "" is written as length 0 where the default null
    // name gives FFFFFFFF.
    KPageCacheStatsMessage empty;
    KPageCacheStatsMessage full;
    full.setAppId(-3);
    full.setNodeId(2);
    full.setCounterType(KPageCacheStatsMessage::kTimeSaved);
    full.setCounterValue(-(1LL << 50));
    full.setRuleName("");
    full.setRuleId(1LL << 33);
    full.setSpecificKey("k/ey");
    full.setTimestamp(1500000000);
    for (KPageCacheStatsMessage* message : {&empty, &full}) {
        QByteArray streamed;
        {
            QDataStream stream(&streamed, QIODevice::WriteOnly);
            KMessageBase::prepareStream(stream);
            stream << qint32(message->getMessageType()) << message->serialize();
        }
        QByteArray framed;
        message->appendToFrame(framed);
        EXPECT_EQ(hex(framed.toStdString()), hex(streamed.toStdString()));
    }
}

TEST(KPageCacheStatsMessageTest, IdentifierTextSumAndCopy)
{
    KPageCacheStatsMessage hit;
    hit.setCounterType(1);
    hit.setRuleId(7);
    // Seven bytes with a zero in the middle. Both texts below show "abc", so the key is taken as
    // text up to its first zero byte.
    hit.setSpecificKey(QByteArray("abc\0def", 7));
    hit.setAppId(3);
    hit.setCounterValue(1);
    hit.setRuleName("r1");
    EXPECT_EQ(hit.getTypeIndentifier(), "1.7.abc.3");
    EXPECT_EQ(hit.toString(), "Page Cache Message: {CounterType: 1, CounterValue: 1, RuleName: r1, Key: abc, AppID: 3}");
    // The middle parts are rule id and specific key. Without a key its place stays empty but keeps
    // its dot, so the application id is still the fourth part.
    KPageCacheStatsMessage miss;
    miss.setCounterType(2);
    miss.setRuleId(7);
    miss.setAppId(3);
    EXPECT_EQ(miss.getTypeIndentifier(), "2.7..3");

    QSharedPointer<KPageCacheStatsMessage> other(new KPageCacheStatsMessage);
    other->setCounterValue(1);
    other->setRuleName("other");
    other->setDbId(9);
    // Only the counter changes, 1 + 1 = 2; the rule name stays that of the message added to.
    hit.sum(other);
    EXPECT_EQ(hit.getCounterValue(), 2);
    EXPECT_EQ(hit.getRuleName(), QByteArray("r1"));
    // The key and the specific key are separate fields. copy() takes over the source's null
    // specific key, while the key set here stays.
    hit.setKey("kept");
    hit.copy(other);
    EXPECT_EQ(hit.getRuleName(), QByteArray("other"));
    EXPECT_EQ(hit.getDbId(), 9);
    EXPECT_EQ(hit.getKey(), QByteArray("kept"));
    EXPECT_TRUE(hit.getSpecificKey().isNull());
}

// Chained QString::arg() calls would take a marker inside an inserted value for a place still to
// be filled: with the key "%2F%4", a later value could land inside the key. The expected texts
// hold each key and rule name character for character, whatever percent signs they contain.
TEST(KPageCacheStatsMessageTest, MarkersInTheKeyAndRuleNameAreText)
{
    struct Case
    {
        QByteArray key;
        QByteArray ruleName;
        const char* identifier;
        const char* text;
    };
    const Case cases[] = {
        {"/a?q=%1F", "r%4", "1.7./a?q=%1F.3",
         "Page Cache Message: {CounterType: 1, CounterValue: 5, RuleName: r%4, Key: /a?q=%1F, AppID: 3}"},
        {"%2F%4", "r", "1.7.%2F%4.3",
         "Page Cache Message: {CounterType: 1, CounterValue: 5, RuleName: r, Key: %2F%4, AppID: 3}"},
        {"100%%", "%5", "1.7.100%%.3",
         "Page Cache Message: {CounterType: 1, CounterValue: 5, RuleName: %5, Key: 100%%, AppID: 3}"},
    };
    for (const Case& c : cases) {
        KPageCacheStatsMessage message;
        message.setCounterType(1);
        message.setCounterValue(5);
        message.setRuleId(7);
        message.setAppId(3);
        message.setSpecificKey(c.key);
        message.setRuleName(c.ruleName);
        EXPECT_EQ(message.getTypeIndentifier(), QLatin1String(c.identifier)) << c.key.constData();
        EXPECT_EQ(message.toString(), QLatin1String(c.text)) << c.key.constData();
    }
}

TEST(KPageCacheStatsMessageTest, StoreWritesOneRowForTheTimeFrame)
{
    // Outside the block, so the file's directory remains until the connection has been removed.
    QTemporaryDir dir;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("pc-store"));
        db.setDatabaseName(dir.filePath("statistics.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec("create table stats_pagecache (id integer primary key autoincrement, entry_type_id int, "
                           "rule_id bigint, app_id int, counter_value bigint, from_time bigint, until_time bigint)");
        KDbConnectionPtr connection(new KDbConnection(db), false);
        KPageCacheStatsMessage message;
        message.setTimestamp(1500000000);
        // The row below has 3 as its entry type, the number of this counter type. Its time runs
        // from 1500000000 to 1500000060, the time stamp plus the 60 passed to store().
        message.setCounterType(KPageCacheStatsMessage::kTimeSaved);
        message.setCounterValue(250);
        message.setRuleId(7);
        message.setAppId(4);
        message.store(connection, QStringLiteral("stats_pagecache"), 60, KDebug::DEVNULL);
        QSqlQuery rows(db);
        ASSERT_TRUE(rows.exec("select entry_type_id, rule_id, app_id, counter_value, from_time, until_time "
                              "from stats_pagecache"));
        ASSERT_TRUE(rows.next());
        QList<qint64> row;
        for (int i = 0; i < 6; ++i)
            row << rows.value(i).toLongLong();
        EXPECT_EQ(row, (QList<qint64>{3, 7, 4, 250, 1500000000, 1500000060}));
    }
    // Must follow the block: the handle, the query and the connection object have to be gone
    // before Qt can drop the named connection cleanly.
    QSqlDatabase::removeDatabase(QStringLiteral("pc-store"));
}
