/*
 * Compresses a repetitive page at several levels and inflates it with zlib's own uncompress(),
 * which would refuse a stream with a length in front. Empty input must give empty output rather
 * than a stream of no data.
 */
#include "KCompress.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace
{

// `size` must be at least the inflated length, or uncompress() fails and the error text makes the
// comparison fail.
QByteArray inflateStream(const QByteArray& stream, uLongf size)
{
    QByteArray out(int(size), '\0');
    uLongf outSize = size;
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize,
                              reinterpret_cast<const Bytef*>(stream.constData()), uLong(stream.size()));
    if (rc != Z_OK)
        return QByteArray("uncompress failed");
    out.resize(int(outSize));
    return out;
}

} // namespace

TEST(KCompress, ZlibStreamWithoutLengthPrefix)
{
    QByteArray page;
    for (int i = 0; i < 2000; ++i)
        page += "<tr><td>PHP Version</td><td>7.2</td></tr>\n";
    for (int level : {-1, 0, 1, 9, -7, 42}) {
        const QByteArray stream = KCompress::zlibCompress(page, level);
        // Two header bytes and a four-byte checksum are the least a stream holds.
        ASSERT_GE(stream.size(), 6) << level;
        // RFC 1950 header: deflate method, and the check bits hold.
        EXPECT_EQ(stream.at(0) & 0x0f, 8) << level;
        // For example 0x78 0x9c is 30876, which is 31 * 996.
        EXPECT_EQ(((quint8(stream.at(0)) << 8) | quint8(stream.at(1))) % 31, 0) << level;
        EXPECT_EQ(inflateStream(stream, uLongf(page.size())), page) << level;
    }
    // An out-of-range level behaves as the default level.
    EXPECT_EQ(KCompress::zlibCompress(page, 42), KCompress::zlibCompress(page, -1));
    EXPECT_EQ(inflateStream(KCompress::zlibCompress("x", -1), 1), QByteArray("x"));
}

TEST(KCompress, EmptyInputGivesEmptyOutput)
{
    EXPECT_TRUE(KCompress::zlibCompress(QByteArray(), -1).isEmpty());
    EXPECT_TRUE(KCompress::zlibCompress(QByteArray(""), 9).isEmpty());
}
