// Compound session keys, sessions and the text form of messages.
#include "CompoundKey.h"
#include "Message.h"
#include "Session.h"
#include "SessionHost.h"
#include "SessionProtocol.h"

#include <gtest/gtest.h>

#include <string>

TEST(CompoundKey, FieldsAreEightHexDigitsMaskedWithTheMagicWord)
{
    const _Host zero{0, 0, 0};
    EXPECT_EQ(CompoundKey("abc", &zero, nullptr, CompoundKey::INITIAL_VERSION).toString(),
              QStringLiteral("00000000-00000000-00000000-00000000-00000001-abc"));

    const _Host master{0x0A000001, 0, 10062};
    const _Host backup{qint32(MAGIC_WORD), 0, 1};
    const QString expected = QStringLiteral("%1-%2-%3-%4-00000001-id")
                                 .arg(0x0A000001U ^ MAGIC_WORD, 8, 16, QLatin1Char('0'))
                                 .arg(10062U ^ MAGIC_WORD, 8, 16, QLatin1Char('0'))
                                 .arg(MAGIC_WORD, 8, 16, QLatin1Char('0')) // the word itself stays
                                 .arg(1U ^ MAGIC_WORD, 8, 16, QLatin1Char('0'));
    const CompoundKey key("id", &master, &backup, 1);
    EXPECT_EQ(key.toString(), expected);
    EXPECT_EQ(key.getKey().length(), quint32(expected.size()));
}

TEST(CompoundKey, LongEngineIdIsCutAt1023Characters)
{
    const std::string id(2000, 'x');
    const CompoundKey key(id.c_str(), nullptr, nullptr, 1);
    EXPECT_EQ(key.getKey().length(), 1023U);
    EXPECT_EQ(key.toString().size(), 1023);
}

TEST(Session, CopiesKeyAndBinaryData)
{
    const char data[] = {'a', 0, 'b'};
    Session* session = Session::newSession("k", 1, data, 3);
    EXPECT_EQ(session->getKey().toString(), QStringLiteral("k"));
    ASSERT_EQ(session->getData().length(), 3U);
    EXPECT_EQ(QByteArray(session->getData().data(), 3), QByteArray(data, 3));
    EXPECT_EQ(session->getData().data()[3], '\0');
    EXPECT_EQ(session->toString(), QStringLiteral("key: k, data size: 3"));
    Session::deleteSession(session);
    Session::deleteSession(nullptr);
}

TEST(Message, TextForm)
{
    Session* session = Session::newSession("key", 3, "data", 4);
    const struct
    {
        qint32 id, data, properties, reserved;
        bool withSession;
        const char* text;
    } cases[] = {
        {0, 21, 0, 0, false, "id=ID_FAIL data=EC_LOCKED session={null session} reserved=0 extraData=7 "},
        {20, 7, 0, 255, false, "id=ID_CLIENT_DIED data=7 session={null session} reserved=ff extraData=7 "},
        {1, 99, 0, -1, true, "id=ID_OK data= session={key: key, data size: 4} reserved=ffffffff extraData=7 "},
        {12, 0, MP_INTERNAL | MP_UPDATE_ID, 0, false,
         "id=ID_TAKE_SESSION data=EC_NOTHING session={null session} reserved=0 extraData=7 MP_INTERNAL MP_UPDATE_ID "},
        {1, 0, 0x1777, 0, false,
         "id=ID_OK data=EC_NOTHING session={null session} reserved=0 extraData=7 MP_DAEMON_TO_DAEMON MP_INTERNAL "
         "MP_RELAYED_TO_MASTER MP_RELAYED_TO_BACKUP MP_BACKUP_NOTIFICATION MP_UNDELIVERED MP_TEMPORARY_FAILURE "
         "MP_MASTER_FAILED_RETRY MP_UPDATE_ID MP_UPDATE_VERSION"},
        {99, 3, 0, 0, false, ""},
    };
    for (const auto& c : cases) {
        Message* message = Message::newMessage(c.id, c.data, c.properties, c.withSession ? session : nullptr, 7,
                                               c.reserved);
        EXPECT_EQ(message->toString(), QString::fromLatin1(c.text)) << c.id;
        Message::deleteMessage(message);
    }
    Session::deleteSession(session);
}
