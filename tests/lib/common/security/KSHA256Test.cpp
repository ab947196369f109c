/*
 * Checks the KSHA256 provider for plain digests, piecewise input and HMAC, using published vectors
 * and Qt's own implementation as references. Much of it concerns the context that one object
 * carries from call to call: which calls restart it, which leave it finished, and that hmacHash()
 * gives the right result whatever state it finds.
 */
#include "KSHA256.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>

namespace
{
QByteArray bytes(int count, char value)
{
    return QByteArray(count, value);
}

// Both ends are included, and a last value below the first gives an empty array: sequence(1, 25)
// has 25 bytes, sequence(0, -1) none.
QByteArray sequence(int first, int last)
{
    QByteArray out;
    for (int i = first; i <= last; ++i)
        out.append(char(i));
    return out;
}
} // namespace

TEST(KSHA256, HashGivesLowerCaseHexOfStandardDigest)
{
    EXPECT_EQ(KSHA256::hash(QByteArray()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(KSHA256::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// rowCompletedHash() leaves the object ready for a new message, while completedHash() does not, so
// init() has to come before the next plain digest.
TEST(KSHA256, RawDigestRestartsTheContextButTextDigestNeedsInit)
{
    KSHA256 sha;
    sha.appendBlock("abc");
    const QByteArray raw = sha.rowCompletedHash();
    EXPECT_EQ(raw.toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The first raw digest restarted the context: the second one is of empty input.
    EXPECT_EQ(sha.rowCompletedHash().toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    sha.appendBlock("abc");
    EXPECT_EQ(sha.completedHash(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The text digest above left the context finished; hashing "abc" again without this call would
    // not start from a fresh state.
    sha.init();
    EXPECT_EQ(sha.hashMessage("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.getBlockSize(), 64);
}

TEST(KSHA256, SplitInputGivesTheSameDigest)
{
    QByteArray message;
    for (int i = 0; i < 200; ++i)
        message.append(char('a' + i % 26));
    const QByteArray whole = KSHA256::hash(message);
    // The sizes lie on and beside the 64-byte block borders: 63 leaves a block one byte short, 64
    // fills it, 65 starts the next.
    for (int split : {1, 63, 64, 65, 128, 199}) {
        KSHA256 sha;
        sha.appendBlock(message.left(split));
        // An empty block between the two halves must neither change the digest nor disturb a
        // partly filled buffer.
        sha.appendBlock(QByteArray());
        sha.appendBlock(message.mid(split));
        EXPECT_EQ(sha.completedHash(), whole) << "split at " << split;
    }
}

TEST(KSHA256, HmacMatchesRfc4231Vectors)
{
    const struct
    {
        const char* name;
        QByteArray key;
        QByteArray data;
        // Compared as a prefix, because case 5 gives 32 of the 64 hex digits. For the other cases
        // the length check and the prefix together amount to full equality.
        const char* mac;
    } cases[] = {
        {"1", bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", bytes(20, '\xaa'), bytes(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", sequence(1, 25), bytes(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Case 5 publishes only the first 128 bits.
        {"5", bytes(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6", bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", bytes(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        KSHA256 sha;
        const QByteArray mac = sha.hmacHash(c.data, c.key);
        EXPECT_EQ(mac.size(), 64) << "case " << c.name;
        EXPECT_TRUE(mac.startsWith(c.mac)) << "case " << c.name << ": " << mac.constData();
    }
}

TEST(KSHA256, HmacKeysAroundTheBlockSize)
{
    // 63 bytes are zero-padded, 64 used as they are, 65 hashed first.
    for (int length : {0, 1, 32, 63, 64, 65, 200}) {
        // The bytes count up from 0, so a key that is cut short or shifted changes the result.
        // Length 0 gives sequence(0, -1), the empty key.
        const QByteArray key = sequence(0, length - 1);
        const QByteArray message = "host:port:/KovoServer/Api/emailSend";
        KSHA256 sha;
        EXPECT_EQ(sha.hmacHash(message, key),
                  QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex())
            << "key length " << length;
    }
}

TEST(KSHA256, OneProviderGivesTheRightHmacForEveryMessage)
{
    // Whatever the provider did before: an HMAC, a finished text digest, or
    // bytes fed and never finished.
    KSHA256 sha;
    const QByteArray key = "Jefe";
    // The first message is listed twice, so the same input must give the same HMAC again after all
    // the work done in between.
    const QByteArray messages[] = {"what do ya want for nothing?", "what do ya want for nothing?",
                                   "host:/KovoServer/Api/emailSend", QByteArray(200, 'm')};
    for (const QByteArray& message : messages) {
        const QByteArray expected = QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(sha.hmacHash(message, key), expected) << message.constData();
        // A 100-byte key is longer than a block and goes through the hash first. It sits between
        // two uses of the short key, so nothing of it may remain in the provider.
        EXPECT_EQ(sha.hmacHash(message, QByteArray(100, 'k')),
                  QMessageAuthenticationCode::hash(message, QByteArray(100, 'k'), QCryptographicHash::Sha256).toHex());
        // The context is now finished and no init() follows: hmacHash() has to restart it by
        // itself.
        sha.hashMessage("something else");
        EXPECT_EQ(sha.hmacHash(message, key), expected) << "after a text digest";
        // These bytes are still pending when the next HMAC starts, and they must not become part
        // of it.
        sha.appendBlock("left over");
        EXPECT_EQ(sha.hmacHash(message, key), expected) << "after bytes fed";
    }
}
