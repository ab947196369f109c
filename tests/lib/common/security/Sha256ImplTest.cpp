/*
 * Drives the C-style SHA-256 routines directly, in the order init, update, final, digest. A helper
 * runs that sequence with a chosen piece size, and the tests compare its hex text with published
 * digests and with Qt's, mostly for lengths where the padding changes shape.
 */
#include "sha256_impl.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>

namespace
{
// A piece size of 0 or less feeds the message in one call. With a positive size an empty message
// gets no update at all, so final directly follows init.
QByteArray digestOf(const QByteArray& message, int pieceSize)
{
    kovo_SHA256_ctx ctx;
    SHA256_init(&ctx);
    if (pieceSize <= 0) {
        SHA256_update(&ctx, message.constData(), uint32_t(message.size()));
    } else {
        for (int at = 0; at < message.size(); at += pieceSize) {
            // The last piece may be shorter: 129 bytes in pieces of 64 go in as 64, 64 and 1.
            const int n = qMin(pieceSize, message.size() - at);
            SHA256_update(&ctx, message.constData() + at, uint32_t(n));
            // An update of length zero after every piece must change nothing, also while a block
            // is partly filled.
            SHA256_update(&ctx, message.constData() + at, 0);
        }
    }
    SHA256_final(&ctx);
    // The digest routine writes into this buffer, so it has its full 32 bytes beforehand.
    QByteArray out(32, '\0');
    SHA256_digest(&ctx, reinterpret_cast<uint8_t*>(out.data()));
    return out.toHex();
}
} // namespace

TEST(Sha256Impl, PublishedVectors)
{
    const struct
    {
        QByteArray message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 20 bytes name the case, which keeps the million-byte message out of a
        // failure report.
        SCOPED_TRACE(c.message.left(20).constData());
        EXPECT_EQ(digestOf(c.message, 0), QByteArray(c.digest));
    }
}

TEST(Sha256Impl, PaddingAroundTheBlockBorderAndPiecewiseFeeding)
{
    // 55 bytes leave room for the length in the last block, 56 and 63 need an extra one.
    for (int length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        QByteArray message(length, '\0');
        for (int i = 0; i < length; ++i)
            message[i] = char(i * 7 + 3);
        const QByteArray expected = QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex();
        for (int piece : {0, 1, 3, 63, 64, 65}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " piece " << piece);
            EXPECT_EQ(digestOf(message, piece), expected);
        }
    }
}

TEST(Sha256Impl, DigestWithNullOutputChangesNothing)
{
    kovo_SHA256_ctx ctx;
    SHA256_init(&ctx);
    SHA256_update(&ctx, "abc", 3);
    SHA256_final(&ctx);
    SHA256_digest(&ctx, nullptr);
    // The state words hold the digest as numbers: the first and last eight hex digits of the "abc"
    // digest are words 0 and 7.
    EXPECT_EQ(ctx.state[0], 0xba7816bfu);
    EXPECT_EQ(ctx.state[7], 0xf20015adu);
}
