/*
 * Checks MD5 at three levels against published digests and against itself: the KMD5 class with its
 * hex text, the free digest() function with its raw bytes, and the C routines that work on a
 * caller's state. The piecewise test relies on the one-shot hash, which the vector test pins to
 * known values.
 */
#include "KMD5.h"
#include "md5_impl.h"

#include <gtest/gtest.h>

namespace {

struct Vector
{
    // Read as a C string, so a vector cannot hold a zero byte; binary input has its own test
    // below.
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(KMD5Test, HashMatchesRfcVectors)
{
    for (const Vector& v : kRfcVectors) {
        const QByteArray hash = KMD5::hash(QByteArray(v.input));
        EXPECT_EQ(hash, QByteArray(v.digest)) << "input: " << v.input;
        EXPECT_EQ(hash.size(), int(KMD5::HashSize));
    }
}

TEST(KMD5Test, DigestGivesSixteenRawBytes)
{
    for (const Vector& v : kRfcVectors) {
        QByteArray raw;
        digest(QByteArray(v.input), raw);
        ASSERT_EQ(raw.size(), int(KMD5::DigestSize));
        EXPECT_EQ(raw.toHex().toUpper(), QByteArray(v.digest));
    }
}

TEST(KMD5Test, PiecewiseFeedingEqualsOneShot)
{
    // Pieces that cross the 64-byte block border and the 56-byte padding border.
    QByteArray data;
    for (int i = 0; i < 200; ++i)
        data.append(char(i * 7 + 3));
    // The running totals matter: {55, 1, 1} stops at 55, 56 and 57 bytes, {1, 63, 1} fills a block
    // exactly and then starts another, and {0, 3, 0, 120} mixes in empty pieces.
    const QList<QList<int>> splits = {{1, 63, 1}, {55, 1, 1}, {64, 64, 1}, {0, 3, 0, 120}, {200}};
    for (const QList<int>& split : splits) {
        KMD5 md5;
        int pos = 0;
        for (int n : split) {
            md5.appendBlock(data.mid(pos, n));
            pos += n;
        }
        // A split need not use all 200 bytes, so the reference is the hash of just the prefix that
        // was fed, such as 65 bytes for {1, 63, 1}.
        EXPECT_EQ(md5.completedHash(), KMD5::hash(data.left(pos))) << "split at " << split.size() << " pieces, " << pos;
    }
}

TEST(KMD5Test, BinaryInputAndLongInput)
{
    // A million 'a' (a widely published vector); a zero byte is data, not an end.
    EXPECT_EQ(KMD5::hash(QByteArray(1000000, 'a')), QByteArray("7707D6AE4E027C70EEA2A935C2296F21"));
    // The explicit length keeps all three bytes; without it the array would end at the zero byte
    // and equal "a".
    const QByteArray withZero("a\0b", 3);
    EXPECT_NE(KMD5::hash(withZero), KMD5::hash(QByteArray("a")));
}

TEST(KMD5Test, RoutinesIgnoreEmptyAndNegativeLengths)
{
    md5_state_t s;
    kovolib_md5_init(&s);
    const md5_byte_t x = 'x';
    kovolib_md5_append(&s, &x, 0);
    kovolib_md5_append(&s, &x, -3);
    md5_byte_t out[16];
    kovolib_md5_finish(&s, out);
    // Both appends must leave the state untouched, so the result is the digest of the empty
    // message.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), 16).toHex().toUpper(),
              QByteArray("D41D8CD98F00B204E9800998ECF8427E"));
}

} // namespace
