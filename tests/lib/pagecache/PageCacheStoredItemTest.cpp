/*
 * Pins down the byte layout of a stored page and the gzip helpers that pack and unpack response
 * bodies. The item tests write a small known item with toByteArray, then read the bytes back
 * through fromByteArray, which parses a byte array, or fromData, which takes over a malloc'ed
 * buffer. Damaged copies are made by cutting or patching those good bytes at offsets worked out
 * from the layout, and a refused copy shows as format version 0. The compression tests send the
 * page cache log to a capture for their duration and put it back to stderr at the end.
 */
#include "PageCacheCompression.h"
#include "PageCacheStoredItem.h"
#include "TestHex.h"
#include "TestLogCapture.h"

#include <QtCore/QTimeZone>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace
{
// The wall clock is fixed, so the date and time fields are the same in whatever zone the tests
// run. The 16 ms are there so that a loss of milliseconds would show.
QDateTime fixedLocalTime()
{
    return QDateTime(QDate(2024, 3, 5), QTime(13, 14, 15, 16), Qt::LocalTime);
}

// Several tests find their offsets by searching the written bytes for "u", "Content-Type", "X-A"
// and "hello". A change to these texts can therefore move a cut or a patch to another field.
// Written out, the item takes 76 bytes, the last five being the body.
PageCacheStoredItem sampleItem()
{
    PageCacheStoredItem item;
    item.setFormatVersion(PAGECACHE_FILE_FORMAT_VERSION);
    item.setCreationTime(fixedLocalTime());
    item.setUrl("u");
    item.setStatusCode(200);
    item.setResponseHeaders({"Content-Type: text/html", "X-A: 1"});
    item.setBody("hello");
    return item;
}

// Gives the four bytes of a number with the highest first, whatever the byte order of the machine.
QByteArray be32(quint32 v)
{
    const quint32 raw = qToBigEndian(v);
    return QByteArray(reinterpret_cast<const char*>(&raw), 4);
}

QByteArray be64(qint64 v)
{
    const qint64 raw = qToBigEndian(v);
    return QByteArray(reinterpret_cast<const char*>(&raw), 8);
}
} // namespace

// The expected bytes are put together by hand, not by a second run of the item's own code, so a
// change in field order or width shows up even if writing and reading still agree with each other.
TEST(PageCacheStoredItemTest, SerialisesToTheStoredBytes)
{
    PageCacheStoredItem item = sampleItem();
    QByteArray bytes;
    item.toByteArray(&bytes);

    const QDateTime time = fixedLocalTime();
    // The order is version (4 bytes), Julian day (8), milliseconds since midnight (4), time spec
    // (1), URL length and text, status code, header count, each header line with its length, then
    // body length and body. 13:14:15.016 is stored as 47655016.
    const QByteArray expected = be32(2019) + be64(time.date().toJulianDay()) +
                                be32(quint32(time.time().msecsSinceStartOfDay())) + QByteArray(1, '\0') + be32(1) + "u" +
                                be32(200) + be32(2) + be32(23) + "Content-Type: text/html" + be32(6) + "X-A: 1" +
                                be32(5) + "hello";
    EXPECT_EQ(hex(bytes.toStdString()), hex(expected.toStdString()));
    // 2019 is 7 * 256 + 227, hence 07 E3. Written out literally, it checks the byte order without
    // relying on be32.
    EXPECT_EQ(hex(bytes.left(4).toStdString()), "00 00 07 E3");
}

// The item starts without a creation time, and the first toByteArray has to put one into the item
// itself. If it only wrote the current time into the bytes, the second call could give other bytes
// and the item would not match its stored copy.
TEST(PageCacheStoredItemTest, RoundTripsEveryFieldAndFixesTheCreationTimeOnce)
{
    PageCacheStoredItem item = sampleItem();
    item.setCreationTime(QDateTime());
    QByteArray first;
    item.toByteArray(&first);
    ASSERT_FALSE(item.getCreationTime().isNull());
    QByteArray second;
    item.toByteArray(&second);
    EXPECT_EQ(first, second);

    PageCacheStoredItem back;
    back.fromByteArray(first);
    EXPECT_EQ(back.getFormatVersion(), 2019u);
    EXPECT_EQ(back.getCreationTime(), item.getCreationTime());
    EXPECT_EQ(back.getCreationTime().timeSpec(), Qt::LocalTime);
    EXPECT_EQ(back.getUrl(), "u");
    EXPECT_EQ(back.getResponseCode(), 200u);
    EXPECT_EQ(back.getResponseHeaders(), item.getResponseHeaders());
    EXPECT_EQ(back.getOutput(), "hello");
}

// An offset or a named zone needs more bytes after the time spec than local time or UTC do. If
// reading took the wrong number of them, the URL, headers and body behind would shift, which is
// why those are checked along with the time.
TEST(PageCacheStoredItemTest, EveryTimeSpecReadsBackWithTheFieldsAfterIt)
{
    const QDateTime day(QDate(2024, 3, 5), QTime(13, 14, 15, 16), Qt::UTC);
    const QDateTime times[] = {
        fixedLocalTime(),
        day,
        QDateTime(day.date(), day.time(), Qt::OffsetFromUTC, 5400),
        QDateTime(day.date(), day.time(), QTimeZone("Europe/Berlin")),
    };
    for (const QDateTime& time : times) {
        PageCacheStoredItem item = sampleItem();
        item.setCreationTime(time);
        QByteArray bytes;
        item.toByteArray(&bytes);
        PageCacheStoredItem back;
        back.fromByteArray(bytes);
        EXPECT_EQ(back.getUrl(), "u") << int(time.timeSpec());
        EXPECT_EQ(back.getResponseHeaders(), item.getResponseHeaders()) << int(time.timeSpec());
        EXPECT_EQ(back.getOutput(), "hello") << int(time.timeSpec());
        EXPECT_EQ(back.getCreationTime(), time) << int(time.timeSpec());
        // QDateTime compares points in time, so 13:14 UTC would equal the same moment held in
        // another zone. The spec and the offset need checks of their own.
        EXPECT_EQ(back.getCreationTime().timeSpec(), time.timeSpec());
        EXPECT_EQ(back.getCreationTime().offsetFromUtc(), time.offsetFromUtc());
        // The fields as written, whether the time was read or not.
        PageCacheStoredItem fresh;
        fresh.fromByteArray(bytes);
        for (const PageCacheStoredItem* read : {&fresh, &back}) {
            QDate date;
            QTime clock;
            Qt::TimeSpec spec;
            read->getCreationWallTime(&date, &clock, &spec);
            EXPECT_EQ(date, time.date()) << int(time.timeSpec());
            EXPECT_EQ(clock, time.time()) << int(time.timeSpec());
            EXPECT_EQ(spec, time.timeSpec());
        }
        // Written again as it was read.
        QByteArray again;
        back.toByteArray(&again);
        EXPECT_EQ(hex(again.toStdString()), hex(bytes.toStdString())) << int(time.timeSpec());
    }
}

// A stored time of day that is none, or past the day's end, reads as
// midnight of its day, as the toolkit reads the time; a day out of range
// gives no date.
TEST(PageCacheStoredItemTest, TheWallTimeReadsTheStoredFieldsAsTheCreationTimeDoes)
{
    PageCacheStoredItem item = sampleItem();
    item.setCreationTime(fixedLocalTime());
    QByteArray bytes;
    item.toByteArray(&bytes);
    // 0x05265c00 is 86400000, the milliseconds of a full day and so one more than the last valid
    // time, 23:59:59.999. Four 0xff bytes are what QDataStream writes for a null QTime.
    const struct
    {
        const char* name;
        int at; // after the version: the day at 4, the time of day at 12
        QByteArray field;
    } rows[] = {
        {"no time of day", 12, QByteArray(4, '\xff')},
        {"past the day's end", 12, QByteArray::fromHex("05265c00")},
        {"a day out of range", 4, QByteArray::fromHex("7fffffffffffffff")},
    };
    for (const auto& row : rows) {
        QByteArray changed = bytes;
        changed.replace(row.at, row.field.size(), row.field);
        // Two items are read so that getCreationWallTime runs on one whose getCreationTime was
        // never called. Asking a single item for both could hide a difference between the two ways
        // of decoding.
        PageCacheStoredItem wall, whole;
        wall.fromByteArray(changed);
        whole.fromByteArray(changed);
        // The odd field does not make the copy unreadable; the version still comes back as 2019.
        ASSERT_EQ(wall.getFormatVersion(), 2019u) << row.name;
        QDate date;
        QTime clock;
        Qt::TimeSpec spec;
        wall.getCreationWallTime(&date, &clock, &spec);
        EXPECT_EQ(date, whole.getCreationTime().date()) << row.name;
        EXPECT_EQ(clock, whole.getCreationTime().time()) << row.name;
        EXPECT_EQ(spec, Qt::LocalTime) << row.name;
    }
}

TEST(PageCacheStoredItemTest, EmptyHeadersAndBodyAreCountsOfZero)
{
    PageCacheStoredItem item;
    item.setCreationTime(fixedLocalTime());
    item.setUrl("u");
    // The body is empty but not null. The stored form keeps the two apart, and only the empty one
    // is written as a plain length of 0.
    item.setBody(QByteArray(""));
    QByteArray bytes;
    item.toByteArray(&bytes);
    EXPECT_EQ(hex(bytes.right(8).toStdString()), "00 00 00 00 00 00 00 00"); // count 0, body length 0
}

TEST(PageCacheStoredItemTest, ACopyCutShortOrWithAnUnknownTimeSpecIsNoEntry)
{
    PageCacheStoredItem item = sampleItem();
    QByteArray bytes;
    item.toByteArray(&bytes);
    // 4 bytes of version, 8 of day and 4 of time of day come before the time spec.
    const int specAt = 16;
    ASSERT_EQ(bytes.at(specAt), '\0');
    // Works on a copy, so the good bytes stay as they are for the rows and checks that follow.
    auto withSpec = [&bytes](char spec) { return QByteArray(bytes).replace(specAt, 1, QByteArray(1, spec)); };
    // The header count and lines zeroed: the body's length reads as 0 where
    // the first line was, and the real lines and body are left over.
    const int countAt = bytes.indexOf("Content-Type") - 8;
    // The body's length field starts 4 bytes before its text; the header count starts 8 before the
    // first line, with that line's own length in between. The zeroed range is 41 bytes long.
    // Reading takes 4 of them as the count and 4 as the body length, which leaves 42 bytes over,
    // and those must make the copy invalid.
    const int bodyAt = bytes.indexOf("hello") - 4;
    QByteArray zeroedHeaders = bytes;
    zeroedHeaders.replace(countAt, bodyAt - countAt, QByteArray(bodyAt - countAt, '\0'));
    // A time of a named zone whose id Qt does not know (its UTF-16 id replaced
    // by one of the same length).
    PageCacheStoredItem zoned = sampleItem();
    zoned.setCreationTime(QDateTime(fixedLocalTime().date(), fixedLocalTime().time(), QTimeZone("Europe/Berlin")));
    QByteArray unknownZone;
    zoned.toByteArray(&unknownZone);
    // Gives the text as QDataStream stores a QString, high byte first, but without the length in
    // front.
    const auto utf16 = [](const char* id) {
        const QString text = QString::fromLatin1(id);
        QByteArray out;
        for (const QChar c : text)
            out += char(c.unicode() >> 8) + QByteArray(1, char(c.unicode() & 0xff));
        return out;
    };
    // Without this check a zone id stored in another form would leave the replace below without
    // effect, and the row would test a valid copy.
    ASSERT_GT(unknownZone.indexOf(utf16("Europe/Berlin")), 0);
    // Both ids have 13 characters, so the stored length stays right and only the name is unknown.
    unknownZone.replace(utf16("Europe/Berlin"), utf16("Mars/Olympus1"));
    // The URL row stops after three of the four bytes of the URL's length. The row announcing too
    // many lines keeps the 26 bytes up to the status code, then claims 0x7fffffff lines and
    // supplies a single one, so reading has to stop at the end of the data and not trust the
    // count.
    const struct {
        const char* name;
        QByteArray data;
    } refused[] = {
        {"empty", QByteArray()},
        {"cut inside the time", bytes.left(10)},
        {"cut inside the URL", bytes.left(bytes.indexOf('u') - 1)},
        {"cut inside the second header line", bytes.left(bytes.indexOf("X-A") + 1)},
        {"cut before the body", bytes.left(bytes.indexOf("hello") - 4)},
        {"body two bytes short", bytes.left(bytes.size() - 2)},
        {"a byte after the body", bytes + "x"},
        {"header count and lines zeroed", zeroedHeaders},
        {"a zone Qt does not know", unknownZone},
        {"more header lines announced than there are", bytes.left(specAt + 1 + 4 + 1 + 4) + be32(0x7fffffff) + be32(1) + "x"},
        {"time spec 4", withSpec(4)},
        {"time spec 0xd7", withSpec(char(0xd7))},
        // Found by the stored page fuzz target: it crashed Qt when written again.
        {"fuzz input", QByteArray::fromHex("010007e30002680000d7680002680000d7")},
    };
    for (const auto& row : refused) {
        PageCacheStoredItem read;
        // The item holds a version and a body before the read, so the checks show that a refused
        // copy clears old contents instead of leaving them in place.
        read.setFormatVersion(7);
        read.setBody("old");
        read.fromByteArray(row.data);
        EXPECT_EQ(read.getFormatVersion(), 0u) << row.name;
        EXPECT_TRUE(read.getOutput().isEmpty()) << row.name;
        EXPECT_TRUE(read.getResponseHeaders().empty()) << row.name;
        QByteArray again;
        // The result is not compared; writing a refused item merely has to get through without a
        // crash.
        read.toByteArray(&again);
    }

    // The known time specs read; UTC stays UTC.
    PageCacheStoredItem utc;
    // UTC, like local time, has nothing after its spec byte, so changing that one byte gives
    // another complete entry.
    utc.fromByteArray(withSpec(1));
    EXPECT_EQ(utc.getFormatVersion(), 2019u);
    EXPECT_EQ(utc.getCreationTime().timeSpec(), Qt::UTC);
    EXPECT_EQ(utc.getOutput(), "hello");

    // fromData frees the buffer whatever it holds.
    char* copy = static_cast<char*>(std::malloc(size_t(bytes.size())));
    std::memcpy(copy, bytes.constData(), size_t(bytes.size()));
    EXPECT_EQ(PageCacheStoredItem::fromData(copy, size_t(bytes.size())).getOutput(), "hello");
    char* cut = static_cast<char*>(std::malloc(size_t(bytes.size())));
    std::memcpy(cut, bytes.constData(), size_t(bytes.size()));
    // The size passed is one byte less than the item needs, so the last byte of the body counts as
    // missing although it is in the buffer.
    EXPECT_EQ(PageCacheStoredItem::fromData(cut, size_t(bytes.size() - 1)).getFormatVersion(), 0u);
    EXPECT_EQ(PageCacheStoredItem::fromData(static_cast<char*>(std::malloc(1)), 0).getFormatVersion(), 0u);
}

// A copy read by fromData keeps its body in the stored bytes: served from
// there, kept alive by every copy of the item, copied out only when asked for.
TEST(PageCacheStoredItemTest, AnItemFromStoredBytesKeepsItsBodyInThemWhileACopyLives)
{
    PageCacheStoredItem source = sampleItem();
    QByteArray bytes;
    source.toByteArray(&bytes);
    char* stored = static_cast<char*>(std::malloc(size_t(bytes.size())));
    std::memcpy(stored, bytes.constData(), size_t(bytes.size()));
    PageCacheStoredItem item = PageCacheStoredItem::fromData(stored, size_t(bytes.size()));
    // The body is the last field, so its five bytes begin at the buffer's end minus 5. Comparing
    // the pointers shows that nothing was copied.
    EXPECT_EQ(item.bodyData(), stored + bytes.size() - 5);
    EXPECT_EQ(item.bodySize(), 5);

    PageCacheStoredItem kept;
    {
        PageCacheStoredItem copy = item;
        // The first item gives up the buffer here and the copy does so at the end of the block,
        // after which kept is the only one holding it.
        item = PageCacheStoredItem();
        kept = copy;
    }
    EXPECT_EQ(QByteArray(kept.bodyData(), kept.bodySize()), "hello");
    // Writing comes before the first getBody, so toByteArray has to take the body from the shared
    // buffer.
    QByteArray again;
    kept.toByteArray(&again);
    EXPECT_EQ(hex(again.toStdString()), hex(bytes.toStdString()));
    EXPECT_EQ(kept.getBody(), "hello");
    // Once getBody has been called, bodyData points into the array it returns and no longer into
    // the stored bytes.
    EXPECT_EQ(kept.bodyData(), kept.getBody().constData());
    kept.setBody("other");
    EXPECT_EQ(QByteArray(kept.bodyData(), kept.bodySize()), "other");

    // The URL, read from the stored bytes when first asked for, outlives
    // them whichever way the item lets them go.
    for (int release = 0; release < 3; ++release) {
        char* again = static_cast<char*>(std::malloc(size_t(bytes.size())));
        std::memcpy(again, bytes.constData(), size_t(bytes.size()));
        PageCacheStoredItem read = PageCacheStoredItem::fromData(again, size_t(bytes.size()));
        // The three ways are copying the body out, replacing it, and assigning the item a copy of
        // itself. The URL has not been asked for before, so nothing has read it early.
        if (release == 0)
            read.getBody();
        else if (release == 1)
            read.setBody("new");
        else
            read = PageCacheStoredItem(read);
        EXPECT_EQ(read.getUrl(), "u") << release;
    }

    // An empty body and a null one stay what they were.
    for (const QByteArray& body : {QByteArray(""), QByteArray()}) {
        PageCacheStoredItem plain = sampleItem();
        plain.setBody(body);
        QByteArray written;
        plain.toByteArray(&written);
        char* copy = static_cast<char*>(std::malloc(size_t(written.size())));
        std::memcpy(copy, written.constData(), size_t(written.size()));
        const PageCacheStoredItem read = PageCacheStoredItem::fromData(copy, size_t(written.size()));
        EXPECT_EQ(read.getFormatVersion(), 2019u);
        EXPECT_EQ(read.bodySize(), 0);
        // The size is 0 in both cases, so only isNull tells a null body from an empty one.
        EXPECT_EQ(read.getBody().isNull(), body.isNull());
        EXPECT_EQ(read.getUrl(), "u");
    }
    // A null URL stays null, an empty one empty.
    for (const QByteArray& url : {QByteArray(""), QByteArray()}) {
        PageCacheStoredItem item = sampleItem();
        item.setUrl(url);
        QByteArray written;
        item.toByteArray(&written);
        char* copy = static_cast<char*>(std::malloc(size_t(written.size())));
        std::memcpy(copy, written.constData(), size_t(written.size()));
        const PageCacheStoredItem read = PageCacheStoredItem::fromData(copy, size_t(written.size()));
        EXPECT_EQ(read.getUrl().isNull(), url.isNull());
        EXPECT_TRUE(read.getUrl().isEmpty());
        // The null URL's length is a special mark, not a count. The body still reads right only if
        // that mark is taken as no bytes at all.
        EXPECT_EQ(read.getOutput(), "hello");
    }
}

TEST(PageCacheCompressionTest, GzipMemberRoundTripsWithRfc1952Trailer)
{
    TestLogCapture log;
    setPageCacheLogStream(log.id());
    // The long run of one letter packs to a small fraction of its size, so unpacking has to yield
    // far more bytes than it is given.
    const QByteArray inputs[] = {QByteArray("x"), QByteArray(100000, 'a'), QByteArray("<html>hello</html>\n")};
    for (const QByteArray& input : inputs) {
        const QByteArray packed = gzCompress(input.constData(), unsigned(input.size()));
        EXPECT_EQ(hex(packed.left(3).toStdString()), "1F 8B 08");
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(input.constData()), uInt(input.size())));
        // A gzip member ends with the CRC-32 of the unpacked data and then its length, both low
        // byte first, unlike the stored item's numbers.
        EXPECT_EQ(qFromLittleEndian<quint32>(packed.constData() + packed.size() - 8), crc);
        EXPECT_EQ(qFromLittleEndian<quint32>(packed.constData() + packed.size() - 4), quint32(input.size()));
        EXPECT_EQ(gzDecompress(packed.constData(), unsigned(packed.size())), input);
    }
    EXPECT_TRUE(log.linesWith("Unable to").isEmpty());
    // The capture goes away with this test, so the log must not stay pointed at it for the tests
    // that follow.
    setPageCacheLogStream(KDebug::STDERR);
}

TEST(PageCacheCompressionTest, EmptyInputAndForeignStreamsDecompressToNothingWithAWarning)
{
    TestLogCapture log;
    setPageCacheLogStream(log.id());
    const QByteArray emptyMember = gzCompress("", 0);
    EXPECT_EQ(hex(emptyMember.left(3).toStdString()), "1F 8B 08");
    EXPECT_EQ(hex(emptyMember.right(8).toStdString()), "00 00 00 00 00 00 00 00");
    // The member is valid, but it unpacks to nothing, and an empty result counts as a failure:
    // this call gives the first of the three warnings expected below.
    EXPECT_TRUE(gzDecompress(emptyMember.constData(), unsigned(emptyMember.size())).isEmpty());

    const QByteArray plain(2000, 'z');
    // compress2 writes the zlib format, the same deflate data in another wrapper, which
    // gzDecompress has to turn down. The array starts at the largest size that could be needed and
    // is cut to the size that compress2 reports back.
    QByteArray zlibStream(int(compressBound(uLong(plain.size()))), '\0');
    uLongf size = uLongf(zlibStream.size());
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlibStream.data()), &size,
                        reinterpret_cast<const Bytef*>(plain.constData()), uLong(plain.size()), 6),
              Z_OK);
    zlibStream.resize(int(size));
    EXPECT_TRUE(gzDecompress(zlibStream.constData(), unsigned(zlibStream.size())).isEmpty());
    EXPECT_TRUE(gzDecompress("not gzip", 8).isEmpty());

    const QStringList warnings = log.linesWith("Unable to decompress response.");
    EXPECT_EQ(warnings.size(), 3);
    for (const QString& line : warnings)
        EXPECT_TRUE(line.contains("WARNING")) << line.toStdString();
    setPageCacheLogStream(KDebug::STDERR);
}
