// The handshake's reply record: field layout, network order, the Adler-32
// digest in front and the misuse errors.
#include "KMessageBuffer.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Lays named fields out one behind the other in the order they are added, then fills them by name
// or as raw bytes and reads them back. The constructor's second argument reserves four bytes for
// the digest in front of the fields. The layout has to be complete before the first setField32(),
// because addField() throws after it.
void fillHandshakeFields(KMessageBuffer& record)
{
    record.addField("daemon_protocol", 4);
    record.addField("ip", 4);
    record.addField("port", 4);
}

} // namespace

TEST(KMessageBuffer, HandshakeRecordIsSixteenBytesReadInNetworkOrder)
{
    KMessageBuffer record("KovoSessionClustering", true, true);
    fillHandshakeFields(record);
    ASSERT_EQ(record.sizeWithDigest(), 16);
    // Bytes 0 to 3 are the digest and each field takes the next four: 0x0106 is 262, and 0x274E is
    // 10062. The digest stays zero here because reading a field does not check it.
    const unsigned char bytes[16] = {0, 0, 0, 0, 0x00, 0x00, 0x01, 0x06, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x27, 0x4E};
    std::memcpy(record.dataWithDigest(), bytes, sizeof bytes);
    EXPECT_EQ(record.getField32("daemon_protocol"), 262);
    EXPECT_EQ(record.getField32("ip"), 0x7F000001);
    EXPECT_EQ(record.getField32("port"), 10062);
    EXPECT_EQ(record.toString(), QStringLiteral("To be implemented"));
}

TEST(KMessageBuffer, DigestIsAdler32OfTheFieldsInNetworkOrder)
{
    // Over no fields: the Adler-32 of nothing, 1.
    KMessageBuffer empty("t", true, true);
    ASSERT_EQ(empty.sizeWithDigest(), 4);
    // The low sum of Adler-32 starts at 1 and the high sum at 0, so no input gives 00 00 00 01.
    // The same bytes in reverse order must fail.
    std::memcpy(empty.dataWithDigest(), "\x00\x00\x00\x01", 4);
    EXPECT_TRUE(empty.verifyDigest());
    std::memcpy(empty.dataWithDigest(), "\x01\x00\x00\x00", 4);
    EXPECT_FALSE(empty.verifyDigest());

    // The classic vector: Adler-32("Wikipedia") = 0x11E60398.
    KMessageBuffer text("t", true, false);
    text.addField("text", 9);
    std::memcpy(text.dataWithDigest(), "\x11\xE6\x03\x98Wikipedia", 13);
    EXPECT_TRUE(text.verifyDigest());
    // Index 12 is the last letter, four digest bytes plus offset 8, so this changes only the case
    // of the final 'a'.
    text.dataWithDigest()[12] = 'A';
    EXPECT_FALSE(text.verifyDigest());

    // What updateDigest writes, verifyDigest accepts; a changed field is caught.
    KMessageBuffer record("t", true, true);
    fillHandshakeFields(record);
    record.setField32("port", 10062);
    record.updateDigest();
    EXPECT_TRUE(record.verifyDigest());
    EXPECT_EQ(record.getField32("port"), 10062);
    // Byte 5 lies in daemon_protocol, which fills bytes 4 to 7, so the digest covers fields nobody
    // set as well.
    record.dataWithDigest()[5] ^= 1;
    EXPECT_FALSE(record.verifyDigest());
}

TEST(KMessageBuffer, MisuseThrowsTheSystemTexts)
{
    KMessageBuffer record("t", false, true);
    record.addField("ip", 4);
    record.addField("short", 2);
    EXPECT_EQ(thrownText([&] { record.addField("ip", 4); }), QStringLiteral("field already exists (ip)"));
    EXPECT_EQ(thrownText([&] { record.getField32("port"); }), QStringLiteral("field 'port' doesn't exist"));
    EXPECT_EQ(thrownText([&] { record.getField32("short"); }),
              QStringLiteral("can't set field to size 4, since field size is 2"));
    EXPECT_EQ(thrownText([&] { record.verifyDigest(); }),
              QStringLiteral("message does not include a prependDigest option"));
    // The record holds 6 bytes, and 2147483647 + 6 = 2147483653 no longer fits a signed 32-bit
    // int. The refusal comes before the record changes, so its size stays 6.
    EXPECT_EQ(thrownText([&] { record.addField("huge", 0x7FFFFFFF); }), QStringLiteral("Can't realloc 2147483653 bytes"));
    EXPECT_EQ(record.sizeWithDigest(), 6);
    record.setField32("ip", 1);
    EXPECT_EQ(thrownText([&] { record.addField("port", 4); }),
              QStringLiteral("not safe to addField() after setField() have been called"));
    EXPECT_EQ(record.sizeWithDigest(), 6);
}
