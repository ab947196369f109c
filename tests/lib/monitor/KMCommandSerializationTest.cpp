/*
 * Pins the byte layout of monitor commands and how the reader treats bytes it cannot take in full.
 * Commands are built with setType and addData, turned into bytes by serialize and read back by
 * unserialize into a fresh KMCommand, so both directions are held against each other and against
 * fixed hex. Two kinds of failure are told apart: a bad type throws and leaves the command
 * untouched, while a bad value map keeps the type and leaves the data empty.
 */
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>
#include <QtCore/QDateTime>

TEST(KMCommandSerialization, TheWireFormIsTheTypeThenTheMapInBigEndianStreamForm)
{
    KMCommandSerialization serialization;
    KMCommand noOp;
    noOp.setType(KMCommand::CT_NO_OP);
    // A command without data still writes its map: type 9 in four bytes, then a pair count of 0,
    // eight bytes in all.
    EXPECT_EQ(serialization.serialize(&noOp).toHex(), QByteArray("0000000900000000"));

    KMCommand status;
    status.setType(KMCommand::CT_CHANGE_ISSUE_STATUS);
    status.addData(QStringLiteral("status"), 4);
    // Type 4, one pair: key "status" (12 bytes of UTF-16), an int variant (type 2, not null) of 4.
    EXPECT_EQ(serialization.serialize(&status).toHex(),
              QByteArray("00000004"
                         "00000001"
                         "0000000c007300740061007400750073"
                         "000000020000000004"));
}

TEST(KMCommandSerialization, CommandsReadBackWithTheirTypeAndValues)
{
    KMCommandSerialization serialization;
    struct Case
    {
        KMCommand::COMMAND_TYPES_t type;
        QVariantMap data;
    };
    const QList<QByteArray> keys{"0123456789ABCDEF0123456789ABCDEF", "FEDCBA9876543210FEDCBA9876543210"};
    const QList<Case> cases{
        {KMCommand::CT_DELETE_ISSUE, {{"issue-id", 12}, {"agg-key", keys.first()}}},
        {KMCommand::CT_DELETE_ISSUES,
         {{"issue-ids", QVariantList{1, -2}}, {"agg-keys", QVariantList{keys.at(0), keys.at(1)}}}},
        {KMCommand::CT_DELETE_ALL_EVENTS, {}},
        {KMCommand::CT_CHANGE_ISSUES_STATUS, {{"agg-keys", QVariantList{keys.at(0)}}, {"status", 1}}},
        {KMCommand::CT_RELOAD_CONFIGURATION, {}},
        {KMCommand::CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE, {{"agg-keys", KMCommandSerialization::packAggKeys(keys)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        KMCommand sent;
        sent.setType(c.type);
        for (auto it = c.data.begin(); it != c.data.end(); ++it)
            sent.addData(it.key(), it.value());
        // Adding this after the loop gives even the cases with an empty map a pair to carry.
        sent.addData(QStringLiteral("extra"), 1);
        sent.addData(QStringLiteral("extra"), 2); // a name appears once, with its last value
        KMCommand received;
        // Bytes after the map are ignored: the reader stops where the map ends and does not demand
        // an exact length.
        serialization.unserialize(serialization.serialize(&sent) + "trailing bytes", &received);
        EXPECT_EQ(received.getType(), c.type);
        EXPECT_EQ(received.getData(), sent.getData());
        EXPECT_EQ(received.getData().value(QStringLiteral("extra")).toInt(), 2);
    }
}

TEST(KMCommandSerialization, UnknownTypesAndShortMessagesAreRefusedAndACutMapReadsEmpty)
{
    KMCommandSerialization serialization;
    struct Case
    {
        QByteArray bytes;
        const char* expected;
    };
    // A bad type is reported whether or not a map follows it. Two bytes are too few for the 32-bit
    // number, which the stream then reads as 0, so the last case gives the same text as the first.
    for (const Case& c : {Case{QByteArray::fromHex("00000000"), "Unknown command-type: 0"},
                          Case{QByteArray::fromHex("0000000a00000000"), "Unknown command-type: 10"},
                          Case{QByteArray::fromHex("ffffffff"), "Unknown command-type: -1"},
                          Case{QByteArray::fromHex("0000"), "Unknown command-type: 0"}}) {
        KMCommand command;
        EXPECT_TRUE(throwsEndingWith([&] { serialization.unserialize(c.bytes, &command); },
                                     QStringLiteral("KMCommandSerialization::unserialize-> ") +
                                         QString::fromLatin1(c.expected)));
        // The refused type must not reach the command, which keeps the value it was built with.
        EXPECT_EQ(command.getType(), KMCommand::CT_NONE);
    }

    KMCommand full;
    full.setType(KMCommand::CT_DELETE_ISSUE);
    full.addData(QStringLiteral("issue-id"), 3);
    const QByteArray bytes = serialization.serialize(&full);
    KMCommand cut;
    // The message ends in the four bytes of the integer 3. Without the last two the value cannot
    // be read, and the map is dropped as a whole rather than kept in part.
    serialization.unserialize(bytes.left(bytes.size() - 2), &cut);
    EXPECT_EQ(cut.getType(), KMCommand::CT_DELETE_ISSUE);
    EXPECT_TRUE(cut.getData().isEmpty());
}

TEST(KMCommandSerialization, ADateTimeQtCannotWriteAgainLeavesTheCommandWithoutValues)
{
    // Qt reads the unknown time-spec byte 0xdf as a time zone without a zone.
    KMCommandSerialization serialization;
    KMCommand sent;
    sent.setType(KMCommand::CT_DELETE_ISSUES);
    sent.addData(QStringLiteral("when"), QVariantList{QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)});
    QByteArray bytes = serialization.serialize(&sent);
    // The date-time is the last thing written and ends in its time-spec byte, so a search from the
    // end finds it. The assertion below stops the test if the layout differs, because another byte
    // would then be altered.
    const int spec = bytes.lastIndexOf(char(Qt::UTC));
    ASSERT_EQ(spec, bytes.size() - 1) << "the time spec is the last byte";
    bytes[spec] = char(0xdf);
    KMCommand received;
    serialization.unserialize(bytes, &received);
    EXPECT_EQ(received.getType(), KMCommand::CT_DELETE_ISSUES);
    EXPECT_TRUE(received.getData().isEmpty());
    EXPECT_FALSE(serialization.serialize(&received).isEmpty()) << "writing it again is safe";

    // A well-formed date-time stays.
    KMCommand kept;
    // The damage was done to a copy of the bytes, so sent still holds the good date-time.
    serialization.unserialize(serialization.serialize(&sent), &kept);
    EXPECT_EQ(kept.getData(), sent.getData());
}

TEST(KMCommandSerialization, AListCountFarBeyondTheMessageLeavesTheCommandWithoutValues)
{
    // "issue-ids" announces 1,095,062,584 list items in a message of 108 bytes;
    // Qt asks for room for them all before reading one.
    const QByteArray bytes = QByteArray::fromBase64(
        "AAAAAgAAAAIAAAAQAGEAZwBnAC0AawBlAHkAcwAAAAkAAAAAAgAAAAwAAAAAAksxAAAADAAAAAACSzIAAAASAGkAcwBzAHUAZQAtAGkAZABzAA"
        "AACQBBVVQ4AAAAAgAAAAABAAAAAgD////+");
    KMCommandSerialization serialization;
    KMCommand command;
    serialization.unserialize(bytes, &command);
    EXPECT_EQ(command.getType(), KMCommand::CT_DELETE_ISSUES);
    EXPECT_TRUE(command.getData().isEmpty());
}

TEST(KMCommandSerialization, PackedKeysAreACountAndByteArrays)
{
    EXPECT_EQ(KMCommandSerialization::packAggKeys({}).toHex(), QByteArray("00000000"));
    // An empty key still takes four bytes, its length of 0, so the count of 2 agrees with the
    // entries that follow.
    EXPECT_EQ(KMCommandSerialization::packAggKeys({"ab", ""}).toHex(), QByteArray("00000002" "000000026162" "00000000"));
}
