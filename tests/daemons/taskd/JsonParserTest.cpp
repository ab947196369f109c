/*
 * Feeds literal texts to the JSON parser and compares the callbacks it makes with the expected
 * ones. Recorder appends a word for each callback to one string, so a single comparison checks
 * order, nesting and values, and its read() turns a refusal into "FAIL". The parser decodes
 * strings inside the buffer it is given, so it needs writable bytes. A key callback can also ask
 * for the value that follows as raw text.
 */
#include "JsonException.h"
#include "JsonParser.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

namespace
{
/// Writes every event as a word, strings with their decoded bytes in hex.
class Recorder : public JsonParser
{
public:
    QByteArray events;
    QByteArray rawKey; ///< a member whose value is wanted as raw text

    void onNull() override { events += "null "; }
    void onFalse() override { events += "false "; }
    void onTrue() override { events += "true "; }
    void onLong(qint64 v) override { events += "L" + QByteArray::number(v) + ' '; }
    // QByteArray::number() writes up to six significant digits, so 1e3 appears as D1000. The D
    // shows that a number with an exponent comes as a double even when it is whole.
    void onDouble(double v) override { events += "D" + QByteArray::number(v) + ' '; }
    void onString(const char* s, int n) override { events += "S:" + QByteArray(s, n) + ' '; }
    // rawMode has to be set during the key's callback, before the parser reaches the value; that
    // value then arrives through onString() undecoded. An empty rawKey turns this off.
    void onKey(const char* s, int n) override
    {
        events += "K:" + QByteArray(s, n) + ' ';
        if (!rawKey.isEmpty() && QByteArray(s, n) == rawKey)
            rawMode = 1;
    }
    void onArrayStart() override { events += "[ "; }
    void onArrayEnd() override { events += "] "; }
    void onObjectStart() override { events += "{ "; }
    void onObjectEnd() override { events += "} "; }

    /// The events, or "FAIL" when the text is refused.
    QByteArray read(QByteArray text)
    {
        // A refused text may leave events from before the error, and the recorder is used for many
        // texts. The text parameter is a copy that data() detaches, so decoding in place does not
        // alter the caller's bytes.
        events.clear();
        try {
            parse(text.data(), text.size());
        } catch (const JsonException& e) {
            EXPECT_STREQ(e.what(), "Failed to parse JSON");
            return "FAIL";
        }
        return events.trimmed();
    }
};

// nested(2) gives "[[]]".
QByteArray nested(int levels)
{
    return QByteArray(levels, '[') + QByteArray(levels, ']');
}
} // namespace

TEST(JsonParser, ReadsValuesAndRefusesBadText)
{
    // The top level must be an object or an array. Integers have to fit 64 bits:
    // 9223372036854775807 is read, and one more is refused instead of becoming a double.
    const struct {
        QByteArray in;
        QByteArray out;
    } cases[] = {
        {R"( {"a" : [1, -2.5, 1e3, true, false, null, "x"], "b":{}} )",
         "{ K:a [ L1 D-2.5 D1000 true false null S:x ] K:b { } }"},
        {"[]", "[ ]"},
        {"[9223372036854775807,-9223372036854775808]", "[ L9223372036854775807 L-9223372036854775808 ]"},
        {"[-]", "[ L0 ]"},
        {"[\"\xc3\xa9\"]", "[ S:\xc3\xa9 ]"},
        {"", "FAIL"},
        {" \t\r\n", "FAIL"},
        {"\x0b{}", "FAIL"},
        {"\"text\"", "FAIL"},
        {"12", "FAIL"},
        {"{} x", "FAIL"},
        {"[1,]", "FAIL"},
        {"{\"a\":1,}", "FAIL"},
        {"[01]", "FAIL"},
        {"[1.]", "FAIL"},
        {"[1e]", "FAIL"},
        {"[9223372036854775808]", "FAIL"},
        {"[-9223372036854775809]", "FAIL"},
        {"[12345678901234567890]", "FAIL"},
        {"[tru]", "FAIL"},
        {"[\"a\tb\"]", "FAIL"},
        {"[\"\\x\"]", "FAIL"},
        {"[\"\\u12g4\"]", "FAIL"},
        {"[\"open]", "FAIL"},
        {"{\"a\" 1}", "FAIL"},
        {"{1:1}", "FAIL"},
    };
    Recorder recorder;
    for (const auto& c : cases)
        EXPECT_EQ(recorder.read(c.in), c.out) << c.in.constData();
}

TEST(JsonParser, DecodesEscapesInPlace)
{
    // The raw literals keep their backslashes for the parser. The pair d83d de00 joins to 0x10000
    // + (0x3d << 10) + 0x200 = U+1F600, four bytes in UTF-8, while a surrogate without its partner
    // is written as three bytes of its own.
    const struct {
        QByteArray in;
        QByteArray decoded;
    } cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u0041\u00e9\u00E9)", "A\xc3\xa9\xc3\xa9"},
        {R"(\u20ac)", "\xe2\x82\xac"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\udc00)", "\xed\xb0\x80"},
        {R"(\ud83dx\ude00)", "\xed\xa0\xbdx\xed\xb8\x80"},
    };
    for (const auto& c : cases) {
        QByteArray text = "[\"" + c.in + "\"]";
        struct Grab : JsonParser {
            QByteArray got;
            const char* where = nullptr;
            void onString(const char* s, int n) override
            {
                got = QByteArray(s, n);
                where = s;
                // Checked inside the callback, while the parser's terminator is known to be in
                // place.
                EXPECT_EQ(s[n], '\0');
            }
        } grab;
        grab.parse(text.data(), text.size());
        EXPECT_EQ(grab.got, c.decoded) << c.in.constData();
        // Offset 2 skips the bracket and the opening quote.
        EXPECT_EQ(grab.where, text.constData() + 2); // decoded where it lies
    }
    // An escaped NUL is kept in the length, and ends the text for C readers.
    QByteArray text = R"(["a\u0000b"])";
    Recorder recorder;
    // The length 9 is given because the expected text holds a NUL, at which the constructor would
    // otherwise stop.
    EXPECT_EQ(recorder.read(text), QByteArray("[ S:a\0b ]", 9));
}

TEST(JsonParser, NestingStopsAtNineteen)
{
    Recorder recorder;
    EXPECT_NE(recorder.read(nested(19)), "FAIL");
    EXPECT_EQ(recorder.read(nested(20)), "FAIL");
    // The object takes one level itself, which leaves 18 for the arrays inside it.
    EXPECT_NE(recorder.read("{\"a\":" + nested(18) + "}"), "FAIL");
    EXPECT_EQ(recorder.read("{\"a\":" + nested(19) + "}"), "FAIL");
}

TEST(JsonParser, RawMemberValueComesAsItsText)
{
    Recorder recorder;
    recorder.rawKey = "vars";
    QByteArray text = R"({"cmd":"x","vars" : {"a":[1,"\u00e9"],"b":null} ,"id":7})";
    EXPECT_EQ(recorder.read(text), R"({ K:cmd S:x K:vars S:{"a":[1,"\u00e9"],"b":null} K:id L7 })");
    // Scalars too; the raw text is NUL-terminated once its separator is read.
    EXPECT_EQ(recorder.read(R"({"vars":12.5e1})"), R"({ K:vars S:12.5e1 })");
    // Raw text is still checked: the unknown escape \q is refused although nothing is decoded.
    EXPECT_EQ(recorder.read(R"({"vars":"a\qb"})"), "FAIL");
    // Nesting counts from the member whose value is scanned.
    EXPECT_NE(recorder.read("{\"vars\":" + nested(19) + "}"), "FAIL");
    // The enclosing object is not counted here, so 19 arrays fit inside it, against 18 when the
    // value is parsed normally.
    EXPECT_EQ(recorder.read("{\"vars\":" + nested(20) + "}"), "FAIL");
}
