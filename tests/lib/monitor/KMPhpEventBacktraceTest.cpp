/*
 * Checks the two stored forms of a PHP call stack: a binary stream and a backtrace XML element.
 * Frames go in through addBacktrace, out through toWire or toXml, and are read back into a second
 * list whose fields are compared. Depth is in neither form; it is counted from a frame's position
 * as frames are added or read. The binary form is also compared with hand-built bytes, so a
 * changed field order or width fails even when writer and reader still agree.
 */
#include "KMPhpEventBacktrace.h"
#include "KMStreamFormat.h"
#include "WireBytes.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>
#include <QtXml/QDomDocument>

namespace
{
// Callers wrap the backtrace in an outer element, because fromXml looks below the element it is
// given. Text that does not parse is recorded as a failure, but the function still goes on and
// returns a list.
KMPhpEventBacktrace fromXmlText(const QString& xml)
{
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(xml)) << qPrintable(xml);
    KMPhpEventBacktrace backtrace;
    backtrace.fromXml(doc.documentElement());
    return backtrace;
}
} // namespace

TEST(KMPhpEventBacktrace, ByteFormIsExactAndDepthIsNotCarried)
{
    KMPhpEventBacktrace backtrace;
    EXPECT_EQ(toWire(backtrace), WireBytes().i32(0).data());

    // Null and empty arrays are kept apart: QByteArray() is written as the null marker, "" as
    // length 0. 65535 is the largest line number the 16-bit field can hold and must come back
    // unsigned.
    backtrace.addBacktrace(QByteArray(), 65535, "Cls", QByteArray(""), "run", true);
    backtrace.addBacktrace("/a.php", 7, QByteArray(), QByteArray(), "main", false);
    const QByteArray expected = WireBytes()
                                    .i32(2)
                                    .null()
                                    .i16(0xFFFF)
                                    .bytes("Cls")
                                    .bytes("")
                                    .bytes("run")
                                    .boolean(true)
                                    .bytes("/a.php")
                                    .i16(7)
                                    .null()
                                    .null()
                                    .bytes("main")
                                    .boolean(false)
                                    .data();
    EXPECT_EQ(toWire(backtrace).toHex(), expected.toHex());

    KMPhpEventBacktrace back;
    ASSERT_TRUE(fromWire(expected, back));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.at(0)._line, 65535);
    EXPECT_TRUE(back.at(0)._fileName.isEmpty());
    EXPECT_TRUE(back.at(0)._static);
    EXPECT_EQ(back.at(1)._functionName, QByteArray("main"));
    // The bytes hold no depth, so these values come from the frames' positions, starting at 1.
    EXPECT_EQ(back.at(0)._depth, 1);
    EXPECT_EQ(back.at(1)._depth, 2);
}

TEST(KMPhpEventBacktrace, ReadingAppendsAndDepthsContinue)
{
    KMPhpEventBacktrace one, two;
    one.addBacktrace("a", 1, "", "", "f", false);
    two.addBacktrace("b", 2, "", "", "g", false);
    two.addBacktrace("c", 3, "", "", "h", false);
    const QByteArray both = toWire(one) + toWire(two);

    QDataStream stream(both);
    KMStreamFormat::apply(stream);
    KMPhpEventBacktrace list;
    // Each call consumes one count and its frames and leaves the stream at the next list. The
    // second call adds to the list instead of replacing it: 1 + 2 frames with depths 1, 2, 3.
    ASSERT_TRUE(list.fromByteArray(stream));
    ASSERT_TRUE(list.fromByteArray(stream));
    ASSERT_EQ(list.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.at(i)._depth, i + 1);
    EXPECT_EQ(list.at(2)._fileName, QByteArray("c"));
}

TEST(KMPhpEventBacktrace, ShortOrHostileBuffersKeepOnlyWholeFrames)
{
    KMPhpEventBacktrace source;
    source.addBacktrace("file.php", 10, "C", "o", "f", false);
    source.addBacktrace("other.php", 20, "D", "p", "g", true);
    const QByteArray full = toWire(source);

    KMPhpEventBacktrace first;
    first.append(source.first());
    // Dropping the 4-byte count leaves the size of one frame, here 12 + 2 + 5 + 5 + 5 + 1 = 30
    // bytes. A cut at 33 therefore keeps no frame, and a cut at 34 to 64 keeps one.
    const QByteArray oneFrame = toWire(first).mid(4);
    for (int cut = 0; cut < full.size(); ++cut) {
        KMPhpEventBacktrace back;
        EXPECT_FALSE(fromWire(full.left(cut), back)) << cut;
        EXPECT_EQ(back.size(), cut >= 4 + oneFrame.size() ? 1 : 0) << cut;
    }

    // A count of two billion frames with no data behind it allocates nothing and ends at once.
    KMPhpEventBacktrace back;
    EXPECT_FALSE(fromWire(WireBytes().i32(0x7FFFFFFF).data(), back));
    EXPECT_TRUE(back.isEmpty());
    // A byte array announcing 4 GiB - 2 bytes with only a few behind it.
    EXPECT_FALSE(fromWire(WireBytes().i32(1).i32(0xFFFFFFFE).raw("abc").data(), back));
    // 0xFFFFFFFF would mean a null array, so 0xFFFFFFFE is the largest length a buffer can
    // announce. The frame breaks off in its first field and is not added.
    EXPECT_TRUE(back.isEmpty());
    // A negative count reads nothing.
    EXPECT_TRUE(fromWire(WireBytes().i32(-5).data(), back));
    EXPECT_TRUE(back.isEmpty());
}

TEST(KMPhpEventBacktrace, DepthWrapsPastOneHundredTwentySeven)
{
    KMPhpEventBacktrace backtrace;
    for (int i = 0; i < 129; ++i)
        backtrace.addBacktrace("f", 1, "", "", "x", false);
    // Index 126 is frame 127, the top of a signed 8-bit depth; the next one, 128, wraps to -128.
    EXPECT_EQ(backtrace.at(126)._depth, 127);
    EXPECT_EQ(backtrace.at(127)._depth, -128);
}

TEST(KMPhpEventBacktrace, XmlForm)
{
    KMPhpEventBacktrace empty;
    QByteArray xml;
    empty.toXml(xml);
    EXPECT_EQ(xml, QByteArray("<backtrace></backtrace>"));

    KMPhpEventBacktrace backtrace;
    backtrace.addBacktrace("/a.php", 12, "Cls", "obj", "run", true);
    xml = "prefix:";
    // toXml appends to the buffer, so text already there must survive.
    backtrace.toXml(xml);
    EXPECT_EQ(xml, QByteArray("prefix:<backtrace><backtrace-entry file-name=\"/a.php\" line=\"12\" class-name=\"Cls\" "
                              "object-name=\"obj\" function-name=\"run\" static=\"true\"/></backtrace>"));
}

TEST(KMPhpEventBacktrace, XmlRoundTripKeepsSpecialCharacters)
{
    KMPhpEventBacktrace backtrace;
    // Quotes, ampersands and angle brackets have to be escaped in the attribute, or the parse in
    // fromXmlText fails.
    backtrace.addBacktrace("/x/\"q\"&<b>.php", 65535, "A\\B", "", "{closure}", false);
    backtrace.addBacktrace("/y.php", 1, "", "", "f", true);
    QByteArray xml = "<event>";
    backtrace.toXml(xml);
    xml += "</event>";

    const KMPhpEventBacktrace back = fromXmlText(QString::fromUtf8(xml));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.at(0)._fileName, QByteArray("/x/\"q\"&<b>.php"));
    EXPECT_EQ(back.at(0)._line, 65535);
    EXPECT_EQ(back.at(0)._className, QByteArray("A\\B"));
    EXPECT_FALSE(back.at(0)._static);
    EXPECT_TRUE(back.at(1)._static);
    EXPECT_EQ(back.at(1)._depth, 2);
}

TEST(KMPhpEventBacktrace, XmlReadingDefaults)
{
    // The first backtrace element in document order is used, however deep it lies, and the later
    // one is ignored. Child names do not matter, so frame, the text node and other give three
    // entries.
    const KMPhpEventBacktrace back =
        fromXmlText("<event><inner><backtrace><frame function-name=\"f\" static=\"TRUE\"/>text"
                    "<other file-name=\"b.php\" line=\"x\" static=\"true\"/></backtrace></inner>"
                    "<backtrace><frame file-name=\"ignored\"/></backtrace></event>");
    ASSERT_EQ(back.size(), 3);
    // A missing text attribute reads as the literal def-value; a missing or non-numeric line reads
    // as 0.
    EXPECT_EQ(back.at(0)._fileName, QByteArray("def-value"));
    EXPECT_EQ(back.at(0)._line, 0);
    EXPECT_EQ(back.at(0)._functionName, QByteArray("f"));
    EXPECT_FALSE(back.at(0)._static) << "only the exact text true counts";
    EXPECT_EQ(back.at(1)._functionName, QByteArray("def-value")) << "a text node reads as defaults";
    EXPECT_EQ(back.at(2)._fileName, QByteArray("b.php"));
    EXPECT_EQ(back.at(2)._line, 0);
    EXPECT_TRUE(back.at(2)._static);

    // The given element itself is not searched, only its descendants.
    EXPECT_TRUE(fromXmlText("<backtrace><frame/></backtrace>").isEmpty());
}
