#include "DumpWriter.h"
#include "KCTAmfWriter.h"
#include "TestHex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
/// A smart string that frees itself, read back as bytes.
struct Buf
{
    smart_str s = {nullptr, 0};
    ~Buf() { smart_str_free(&s); }
    smart_str* operator&() { return &s; }
    std::string bytes() const { return s.s ? std::string(s.s->val, s.s->len) : std::string(); }
};

/// An AMF3 string written inline: U29 of (length << 1 | 1), then the bytes
/// (short strings only).
std::string inl(const std::string& s) { return std::string(1, char((s.size() << 1) | 1)) + s; }

/// A dump of one record whose payload `fill` writes, loaded as the reader
/// maps it.
struct OneRecord
{
    explicit OneRecord(const std::function<void(DumpWriter&, DumpWriter::Rec&)>& fill, int32_t freq = 0)
        : writer(freq)
    {
        DumpWriter::Rec r = writer.rec(TIME_USER_EVENT);
        fill(writer, r);
        r.end();
        dump.reset(new LoadedDump(writer.bytes()));
        reader.reset(new KCTDumpReader(dump->buf(), dump->header.len, dump->header.additional_data_len,
                                       dump->header.data, dump->header.freq));
        reader->record(0, record);
    }
    DumpWriter writer;
    std::unique_ptr<LoadedDump> dump;
    std::unique_ptr<KCTDumpReader> reader;
    KCTDumpReader::Record record;
};

struct ValueText
{
    std::string text;
    bool failed;
    uint64_t left; ///< payload bytes after the value
};

ValueText valueText(const std::function<void(DumpWriter&, DumpWriter::Rec&)>& fill)
{
    OneRecord one(fill);
    EXPECT_FALSE(one.reader->failed()) << one.reader->error();
    KCTAmfWriter writer(*one.reader);
    KCTDumpReader::Cursor c = one.reader->payload(one.record);
    Buf out;
    writer.writeKvalDataString(&out, c);
    return ValueText{out.bytes(), one.reader->failed(), c.remaining()};
}
} // namespace

TEST(KCTAmfWriterTest, IntegersAreU29OfTheirLow29Bits)
{
    const struct
    {
        uint32_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "81 00"},
        {16383, "FF 7F"},
        {16384, "81 80 00"},
        {2097151, "FF FF 7F"},
        {2097152, "80 C0 80 00"},
        {0x0FFFFFFF, "BF FF FF FF"},
        {0x10000000, "C0 80 80 00"},
        {0x1FFFFFFF, "FF FF FF FF"},
        {0x20000000, "00"},          // 2^29 keeps only its low 29 bits
        {uint32_t(-1), "FF FF FF FF"}, // a decrease of one byte
        {1200, "89 30"},
    };
    for (const auto& c : cases) {
        Buf b;
        KCTAmfWriter::writeInt(&b, c.value);
        EXPECT_EQ(hex(b.bytes()), c.bytes) << c.value;
    }
}

TEST(KCTAmfWriterTest, StringsAreWrittenOnceThenReferencedAndEmptyOnesTakeNoIndex)
{
    OneRecord one([](DumpWriter&, DumpWriter::Rec&) {});
    KCTAmfWriter w(*one.reader);
    Buf b;
    w.writeString(&b, "t");       // index 0
    w.writeString(&b, "");        // no index
    w.writeString(&b, "name");    // index 1
    w.writeString(&b, "t");       // reference 0
    w.writeString(&b, "name");    // reference 1
    w.writeString(&b, nullptr, 0);
    w.writeString(&b, "x\0y", 3); // exact bytes, index 2
    w.writeString(&b, "x");       // a different string, index 3
    w.writeString(&b, "x\0y", 3);
    EXPECT_EQ(b.bytes(), inl("t") + "\x01" + inl("name") + std::string("\x00\x02\x01\x07x\0y", 7) + inl("x") +
                             std::string("\x04", 1));
    EXPECT_EQ(w.stringCounter(), 4);

    // Member names and values share the table.
    Buf m;
    w.writeKeyValEx(&m, "t", "name");
    w.writeKeyValEx(&m, "n", "");
    EXPECT_EQ(hex(m.bytes()), "00 06 02 " + hex(inl("n")) + " 06 01");
}

TEST(KCTAmfWriterTest, NodeStartNamesItsParentAndCountsChildren)
{
    OneRecord one([](DumpWriter&, DumpWriter::Rec&) {});
    KCTAmfWriter w(*one.reader);
    KCTAmfWriter::Node root;
    w.setCurrentParent(&root);
    w.nextObject(); // the top-level list of a document

    Buf b;
    const char* volatile absent = nullptr; // as a dump without a final URL
    const int32_t first = w.writeNodeStart(&b, "REQUEST %s", absent);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(b.bytes(), std::string("\x09\x01", 2) + inl("o") + std::string("\x04\x00", 2) + inl("n") + "\x06" +
                             inl("REQUEST (null)") + inl("p") + std::string("\x09\x00", 2));

    KCTAmfWriter::Node call;
    call.parent = &root;
    call.objectId = first;
    w.setCurrentParent(&call);
    Buf c;
    const int32_t second = w.writeNodeStart(&c, "%s()", "f");
    EXPECT_EQ(second, 3);
    // Every member name is a reference now ("p" is string 3); "o" is 1, the
    // parent index 2.
    EXPECT_EQ(hex(c.bytes()), "09 01 00 04 01 02 06 " + hex(inl("f()")) + " 06 09 04");
    EXPECT_EQ(root.childCount, 1);
    EXPECT_EQ(call.childCount, 1);
    EXPECT_EQ(w.childCounter(), 2);
}

TEST(KCTAmfWriterTest, ValueTexts)
{
    using Fill = std::function<void(DumpWriter&, DumpWriter::Rec&)>;
    const struct
    {
        const char* name;
        Fill fill;
        std::string text;
    } cases[] = {
        {"null", [](DumpWriter&, DumpWriter::Rec& r) { r.null(); }, "null"},
        {"true", [](DumpWriter&, DumpWriter::Rec& r) { r.boolean(true); }, "true"},
        {"false", [](DumpWriter&, DumpWriter::Rec& r) { r.boolean(false); }, "false"},
        {"true tag with zero byte", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagTrue).u8(0); }, "false"},
        {"integer", [](DumpWriter&, DumpWriter::Rec& r) { r.integer(-9000000000LL); }, "-9000000000"},
        {"double", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(0.1 + 0.2); }, "0.3"},
        {"double fraction", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(1.5); }, "1.5"},
        {"double whole", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(3.0); }, "3"},
        {"double eight digits", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(123456789.0); }, "1.2345679E+8"},
        {"double large", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(1e25); }, "1.0E+25"},
        {"string", [](DumpWriter&, DumpWriter::Rec& r) { r.str("a \"b\"\n"); }, "a \"b\"\n"},
        {"string with zero byte", [](DumpWriter&, DumpWriter::Rec& r) { r.str(QByteArray("a\0b", 3)); },
         std::string("a\0b", 3)},
        {"empty string", [](DumpWriter&, DumpWriter::Rec& r) { r.str(""); }, ""},
        {"shortened string", [](DumpWriter&, DumpWriter::Rec& r) { r.cutStr(300, QByteArray(200, 'x')); },
         "string(300) " + std::string(200, 'x')},
        {"shortened string stops at zero byte",
         [](DumpWriter&, DumpWriter::Rec& r) { r.cutStr(10, QByteArray("ab\0cd", 5)); }, "string(10) ab"},
        {"empty array", [](DumpWriter&, DumpWriter::Rec& r) { r.array(0); }, "array()"},
        {"array not expanded", [](DumpWriter&, DumpWriter::Rec& r) { r.array(-1); }, "array(...)"},
        {"array not expanded, other count", [](DumpWriter&, DumpWriter::Rec& r) { r.array(-5); }, "array(...)"},
        {"nested array",
         [](DumpWriter&, DumpWriter::Rec& r) { r.array(2).integer(0).str("a").str("k").array(1).integer(1).null(); },
         "array(0 => a, k => array(1 => null))"},
        {"object",
         [](DumpWriter& w, DumpWriter::Rec& r) { r.object(w.classEntry("Shop\\Cart"), 7); }, "object(Shop\\Cart#7)"},
        {"object of unknown class", [](DumpWriter&, DumpWriter::Rec& r) { r.object(Ptr(), 3); }, "object(Unknown#3)"},
        {"resource", [](DumpWriter& w, DumpWriter::Rec& r) { r.resource(w.text("stream"), 5); }, "resource(stream#5)"},
        {"resource of unknown type", [](DumpWriter&, DumpWriter::Rec& r) { r.resource(Ptr(), -2); },
         "resource(Unknown#-2)"},
        {"undefined", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagUndef); }, "type(0)"},
        {"unknown type", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(42); }, "type(42)"},
    };
    for (const auto& c : cases) {
        const ValueText v = valueText(c.fill);
        EXPECT_EQ(v.text, c.text) << c.name;
        EXPECT_FALSE(v.failed) << c.name;
        EXPECT_EQ(v.left, 0u) << c.name << ": the value is read to its end";
    }
}

TEST(KCTAmfWriterTest, UnknownTypeConsumesOnlyItsTypeByte)
{
    OneRecord one([](DumpWriter&, DumpWriter::Rec& r) { r.tag(42).integer(5); });
    KCTAmfWriter w(*one.reader);
    KCTDumpReader::Cursor c = one.reader->payload(one.record);
    Buf out;
    w.writeKvalDataString(&out, c);
    out.bytes();
    smart_str_appendc(&out, '|');
    w.writeKvalDataString(&out, c);
    EXPECT_EQ(out.bytes(), "type(42)|5");
    EXPECT_TRUE(c.atEnd());
}

TEST(KCTAmfWriterTest, DamagedValuesFailTheReaderInsteadOfReadingPast)
{
    using Fill = std::function<void(DumpWriter&, DumpWriter::Rec&)>;
    const struct
    {
        const char* name;
        Fill fill;
    } cases[] = {
        {"string longer than its record", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagString).i32(1000).raw("ab", 2); }},
        {"string with huge length", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagString).i32(0x7FFFFFFF); }},
        {"shortened string with negative stored length",
         [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagString).i32(-10).i32(-3); }},
        {"array with more pairs than bytes", [](DumpWriter&, DumpWriter::Rec& r) { r.array(0x7FFFFFFF).null(); }},
        {"integer cut", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(TagLong).raw("\1\2\3", 3); }},
        {"class record outside the dump",
         [](DumpWriter&, DumpWriter::Rec& r) { r.object(Ptr::raw(0x1000), 1); }},
        {"class record past the end of the dump",
         [](DumpWriter& w, DumpWriter::Rec& r) { r.object(Ptr::raw(w.base() + 0x100000), 1); }},
        {"resource type name outside the dump", [](DumpWriter&, DumpWriter::Rec& r) { r.resource(Ptr::raw(8), 1); }},
        {"arrays nested too deeply",
         [](DumpWriter&, DumpWriter::Rec& r) {
             for (int i = 0; i <= KCTAmfWriter::MaxValueNesting + 1; ++i)
                 r.array(1).integer(i);
             r.null();
         }},
    };
    for (const auto& c : cases) {
        const ValueText v = valueText(c.fill);
        EXPECT_TRUE(v.failed) << c.name;
    }
}

TEST(KCTAmfWriterTest, ValueAsStringUsesTheTable)
{
    OneRecord one([](DumpWriter&, DumpWriter::Rec& r) { r.str("z").str("").integer(4); });
    KCTAmfWriter w(*one.reader);
    KCTDumpReader::Cursor c = one.reader->payload(one.record);
    Buf b;
    w.writeString(&b, "z");
    w.writeKvalType(&b, c); // "z" again: a reference
    w.writeKvalType(&b, c); // empty: 0x06 0x01
    w.writeKvalType(&b, c);
    EXPECT_EQ(hex(b.bytes()), hex(inl("z")) + " 06 00 06 01 06 " + hex(inl("4")));
}

TEST(KCTAmfWriterTest, FileAndLine)
{
    OneRecord one([](DumpWriter&, DumpWriter::Rec&) {});
    KCTAmfWriter w(*one.reader);
    Buf b;
    w.writeFileLine(&b, nullptr, 7);
    EXPECT_EQ(b.bytes(), "");
    w.writeFileLine(&b, "/a.php", 300);
    EXPECT_EQ(hex(b.bytes()), hex(inl("f")) + " 06 " + hex(inl("/a.php")) + " " + hex(inl("l")) + " 04 82 2C");
}

TEST(KCTAmfWriterTest, ResourcesOfARecordPair)
{
    // Records: 0 start with time and memory, 1 end with less memory, 2 start
    // without memory, 3 end with memory, 4 and 5 without timestamps.
    DumpWriter dw;
    dw.rec(TIME_FUNCTION_CALL).ts(10, 900000).mem(1000).end();
    dw.rec(TIME_FUNCTION_RETURN).ts(12, 100).mem(999).end();
    dw.rec(TIME_FUNCTION_CALL).ts(1, 0).end();
    dw.rec(TIME_FUNCTION_RETURN).ts(1, 250).mem(4096).end();
    dw.rec(TIME_FUNCTION_CALL).end();
    dw.rec(TIME_FUNCTION_RETURN).end();
    const LoadedDump dump(dw.bytes());
    KCTDumpReader reader(dump.buf(), dump.header.len, dump.header.additional_data_len, dump.header.data, 0);
    KCTDumpReader::Record r[6];
    uint64_t at = 0;
    for (auto& record : r) {
        ASSERT_TRUE(reader.record(at, record));
        at = record.next;
    }
    KCTAmfWriter w(reader);
    const std::string m = hex(inl("m")), e = hex(inl("e")), d = hex(inl("d"));

    Buf b1;
    EXPECT_EQ(w.writeNodeResources(&b1, &r[0], &r[1]), 1100100u);
    EXPECT_EQ(hex(b1.bytes()), m + " 04 FF FF FF FF " + e + " 04 87 67 " + d + " 04 C3 92 44");

    Buf b2;
    EXPECT_EQ(w.writeNodeResources(&b2, &r[2], &r[3]), 250u);
    EXPECT_EQ(hex(b2.bytes()), "02 04 A0 00 04 04 81 7A") << "\"e\" without \"m\"; names are references now";

    Buf b3;
    EXPECT_EQ(w.writeNodeResources(&b3, &r[4], &r[5]), 0u);
    EXPECT_EQ(hex(b3.bytes()), "04 04 00") << "\"d\" is 0 without timestamps";

    Buf b4;
    EXPECT_EQ(w.writeNodeResources(&b4, &r[0], nullptr), 0u);
    EXPECT_EQ(b4.bytes(), "") << "no end record: nothing";
}

TEST(KCTAmfWriterTest, TimeBetweenRecords)
{
    // Ticks per millisecond: the whole seconds and the rest apart.
    DumpWriter dw(1000);
    dw.rec(TIME_FUNCTION_CALL).ticks(1000).end();
    dw.rec(TIME_FUNCTION_RETURN).ticks(2501000).end();
    dw.rec(TIME_FUNCTION_RETURN).ticks(999).end(); // earlier than the start
    const LoadedDump dump(dw.bytes());
    KCTDumpReader reader(dump.buf(), dump.header.len, 0, dump.header.data, 1000);
    KCTDumpReader::Record a, b, c;
    ASSERT_TRUE(reader.record(0, a));
    ASSERT_TRUE(reader.record(a.next, b));
    ASSERT_TRUE(reader.record(b.next, c));
    EXPECT_EQ(KCTAmfWriter::trx_dump_get_time(&a, &b, 1000), 2500000u);
    EXPECT_EQ(KCTAmfWriter::trx_dump_get_time(&a, nullptr, 1000), 0u);
    // d wraps as an unsigned number: (2^64 - 1) ticks.
    const uint64_t d = ~uint64_t(0);
    EXPECT_EQ(KCTAmfWriter::trx_dump_get_time(&a, &c, 1000), (d / 1000 / 1000) * 1000000 + ((d * 1000) / 1000) % 1000000);
    // Ticks per millisecond of 3: 10 ticks are 3333 microseconds.
    DumpWriter dw3(3);
    dw3.rec(TIME_FUNCTION_CALL).ticks(0).end();
    dw3.rec(TIME_FUNCTION_RETURN).ticks(10).end();
    const LoadedDump dump3(dw3.bytes());
    KCTDumpReader reader3(dump3.buf(), dump3.header.len, 0, dump3.header.data, 3);
    ASSERT_TRUE(reader3.record(0, a));
    ASSERT_TRUE(reader3.record(a.next, b));
    EXPECT_EQ(KCTAmfWriter::trx_dump_get_time(&a, &b, 3), 3333u);
}
