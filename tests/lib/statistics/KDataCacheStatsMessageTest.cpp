/*
 * Checks how a data cache statistics message is encoded, described, folded and stored. The body
 * from serialize() is compared with literal bytes and read back through unserialize(), and the
 * framed form from appendToFrame() is compared with what QDataStream writes for the same fields,
 * so a change to either encoder shows as a difference. Later tests reuse one message for many
 * keys, add and copy messages, and insert rows into a temporary SQLite file. Byte arrays are
 * compared as hex text so that a failure shows the differing bytes.
 */
#include "KDataCacheStatsMessage.h"
#include "KDbConnection.h"
#include "KException.h"
#include "TestHex.h"

#include <QtCore/QDataStream>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

// The 36 bytes are four 32-bit integers (16), two 64-bit integers (16) and the key's 32-bit length
// (4). QDataStream writes a null byte array as length FFFFFFFF with no data after it. The database
// id of -1 has no place in the body.
TEST(KDataCacheStatsMessageTest, ANewMessageIsA36ByteBodyWithANullKey)
{
    KDataCacheStatsMessage message;
    EXPECT_EQ(message.getMessageType(), kStatsMsgTypeDataCache);
    EXPECT_EQ(message.getDbId(), -1);
    const QByteArray body = message.serialize();
    EXPECT_EQ(hex(body.toStdString()), "00 00 00 00 "             // cache type shm
                                       "FF FF FF FF "             // no application
                                       "00 00 00 00 "             // node 0
                                       "FF FF FF FF "             // counter type unknown
                                       "00 00 00 00 00 00 00 00 " // value
                                       "00 00 00 00 00 00 00 00 " // time stamp
                                       "FF FF FF FF");            // null key
}

TEST(KDataCacheStatsMessageTest, BodyRoundTripsAndLeavesTheDatabaseId)
{
    KDataCacheStatsMessage sent;
    sent.setCacheType(KDataCacheStatsMessage::kCacheTypeDisk);
    sent.setAppId(12);
    sent.setNodeId(3);
    sent.setCounterType(KDataCacheStatsMessage::kStore);
    // Needs more than 32 bits, so a counter cut to 32 bits on the way would come back as 0.
    sent.setCounterValue(1LL << 40);
    sent.setTimestamp(1700000000);
    sent.setKey("users::abc");
    sent.setDbId(77);
    const QByteArray body = sent.serialize();
    // The 36 fixed bytes already include the key's length prefix, so the ten characters of
    // "users::abc" are all that is added.
    EXPECT_EQ(body.size(), 36 + 10);

    KDataCacheStatsMessage received;
    // Set before reading, to show that unserialize() leaves it: the sender's 77 does not travel,
    // and the receiver still has 5 afterwards.
    received.setDbId(5);
    received.unserialize(body);
    EXPECT_EQ(received.getCacheType(), 1);
    EXPECT_EQ(received.getAppId(), 12);
    EXPECT_EQ(received.getNodeId(), 3);
    EXPECT_EQ(received.getCounterType(), 4);
    EXPECT_EQ(received.getCounterValue(), 1LL << 40);
    EXPECT_EQ(received.getTimestamp(), 1700000000);
    EXPECT_EQ(received.getKey(), "users::abc");
    EXPECT_EQ(received.getDbId(), 5);
}

// What a frame carries for a message, as the data stream writes it: the
// message type, then the body as a byte array (its length, then its bytes).
static QByteArray streamedFramedBody(KMessageBase& message)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    // Stream settings affect only what is written after them, so this must come before the first
    // value.
    KMessageBase::prepareStream(stream);
    stream << qint32(message.getMessageType()) << message.serialize();
    return out;
}

TEST(KDataCacheStatsMessageTest, TheFrameEntryIsWrittenAsTheDataStreamWritesIt)
{
    struct Case
    {
        qint32 cacheType, appId, nodeId, counterType;
        qint64 value, timestamp;
        QByteArray key;
    };
    // The null key is written as length FFFFFFFF and QByteArray("") as length 0, so both need a
    // case. "a\0b" is given its length of 3, because construction from a plain char pointer would
    // stop at the zero byte. The last four keys are 8, 16, 32 and 33 bytes long.
    const Case cases[] = {
        {0, -1, 0, -1, 0, 0, QByteArray()},
        {1, 12, 3, 4, 1LL << 40, 1700000000, "users::abc"},
        {-1, 2147483647, -5, 9, -1, -1700000000, QByteArray("")},
        {0, 0, 0, 0, 0, 0, QByteArray("a\0b", 3)},
        // Keys about the sizes written in fixed pieces.
        {0, 1, 2, 3, 4, 5, "bench::k"},
        {0, 1, 2, 3, 4, 5, "bench::key123456"},
        {1, 1, 2, 3, 4, 5, "bench::key1234567890abcdefghijkl"},
        {1, 1, 2, 3, 4, 5, "bench::key1234567890abcdefghijklm"},
    };
    for (const Case& c : cases) {
        KDataCacheStatsMessage message;
        message.setCacheType(c.cacheType);
        message.setAppId(c.appId);
        message.setNodeId(c.nodeId);
        message.setCounterType(c.counterType);
        message.setCounterValue(c.value);
        message.setTimestamp(c.timestamp);
        message.setKey(c.key);
        // Starting from a frame that already holds six bytes proves that the entry is added behind
        // them, and that it may begin at an offset that is not a multiple of four.
        QByteArray framed("prefix");
        message.appendToFrame(framed);
        EXPECT_EQ(hex(framed.toStdString()), hex(("prefix" + streamedFramedBody(message)).toStdString()))
            << "key " << c.key.toStdString() << (c.key.isNull() ? " (null)" : "");
    }
}

// One message filled anew for each event, as the data cache's pool does:
// every key length around the sizes copied in fixed pieces, longer and
// shorter than the one before, comes out as given.
TEST(KDataCacheStatsMessageTest, AReusedMessageTakesEveryKeyLengthWhole)
{
    QByteArray source;
    // The step of 6 after each 26 bytes keeps the pattern from repeating: index 26 gives 'G', not
    // 'A'. Bytes 8, 16 or 32 places apart always differ, so a piece copied from the wrong place
    // changes the result.
    for (int i = 0; i < 64; ++i)
        source.append(char('A' + i % 26 + (i / 26) * 6));
    // The drops, such as 63 to 12 and 40 to 5, would reveal bytes left over from a longer key, and
    // the rises would reveal a size kept from a shorter one.
    const int lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 12, 40, 5, 24, 0, 16};
    KDataCacheStatsMessage message;
    for (const int length : lengths) {
        // Reading from the second byte gives a source that is not the start of its buffer. The
        // longest key, 63, ends exactly at the last of the 64 bytes.
        message.setKey(source.constData() + 1, length);
        EXPECT_EQ(message.getKey(), source.mid(1, length)) << "length " << length;
        // Length 0 with a real pointer must give an empty key that is not null, since the two are
        // encoded differently. The null key takes a null pointer, as below.
        EXPECT_FALSE(message.getKey().isNull()) << "length " << length;
    }
    message.setKey(nullptr, 0);
    EXPECT_TRUE(message.getKey().isNull());
}

// The identifier joins cache type, counter type and application id with dots, here -1, 8 and 12.
TEST(KDataCacheStatsMessageTest, IdentifierTextSumAndCopy)
{
    KDataCacheStatsMessage request;
    request.setCacheType(KDataCacheStatsMessage::kCacheTypeNA);
    request.setCounterType(KDataCacheStatsMessage::kUniqueRequestCount);
    request.setAppId(12);
    EXPECT_EQ(request.getTypeIndentifier(), "-1.8.12");

    KDataCacheStatsMessage store;
    store.setCounterType(4);
    store.setCounterValue(1);
    store.setCacheType(1);
    EXPECT_EQ(store.toString(), "Data Cache Message: {CounterType: 4, CounterValue: 1, CacheType: 1, AppID: -1}");

    QSharedPointer<KDataCacheStatsMessage> two(new KDataCacheStatsMessage), three(new KDataCacheStatsMessage);
    two->setCounterValue(2);
    three->setCounterValue(3);
    three->setDbId(9);
    three->setKey("k");
    // sum() adds the counter values, 1 + 2 + 3 = 6, and leaves the counter type at 4 although both
    // added messages still have the default -1.
    store.sum(two);
    store.sum(three);
    EXPECT_EQ(store.getCounterValue(), 6);
    EXPECT_EQ(store.getCounterType(), 4);

    // Unlike sum(), copy() replaces: the value goes from 6 to 3, and the cache type from 1 back to
    // the source's 0.
    store.copy(three);
    EXPECT_EQ(store.getCounterValue(), 3);
    EXPECT_EQ(store.getDbId(), 9);
    EXPECT_EQ(store.getCacheType(), 0);
    EXPECT_EQ(store.getKey(), "k");
}

TEST(KDataCacheStatsMessageTest, StoreWritesOneRowForTheTimeFrame)
{
    // Declared outside the inner block so that the directory outlives every handle on the database
    // file in it.
    QTemporaryDir dir;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stats-store"));
        db.setDatabaseName(dir.filePath("statistics.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec("create table stats_datacache (id integer primary key autoincrement, entry_type_id int, "
                           "app_id int, cache_type int, counter_value bigint, from_time bigint, until_time bigint)");
        KDbConnectionPtr connection(new KDbConnection(db), false);
        KDataCacheStatsMessage message;
        message.setTimestamp(1000);
        message.setCounterType(KDataCacheStatsMessage::kHit);
        message.setCounterValue(5);
        message.setAppId(4);
        message.store(connection, QStringLiteral("stats_datacache"), 60, KDebug::DEVNULL);
        // The same message stored again must give a second row of its own, not change the first.
        // Each row runs from the time stamp to the time stamp plus the time frame: 1000 + 60 =
        // 1060.
        message.store(connection, QStringLiteral("stats_datacache"), 60, KDebug::DEVNULL);

        QSqlQuery rows(db);
        ASSERT_TRUE(rows.exec("select id, entry_type_id, app_id, cache_type, counter_value, from_time, until_time "
                              "from stats_datacache order by id"));
        QList<QList<qint64>> got;
        while (rows.next()) {
            QList<qint64> row;
            for (int i = 0; i < 7; ++i)
                row << rows.value(i).toLongLong();
            got << row;
        }
        // NULL ids: the database numbers the rows.
        EXPECT_EQ(got, (QList<QList<qint64>>{{1, 0, 4, 0, 5, 1000, 1060}, {2, 0, 4, 0, 5, 1000, 1060}}));
        // A failing insert must reach the caller as an exception.
        EXPECT_THROW(message.store(connection, QStringLiteral("no_such_table"), 60, KDebug::DEVNULL), KException);
    }
    // Qt wants no database handle or query left on a connection when it is removed, so the block
    // above ends first and destroys them.
    QSqlDatabase::removeDatabase(QStringLiteral("stats-store"));
}
