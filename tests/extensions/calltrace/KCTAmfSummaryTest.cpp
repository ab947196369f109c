/*
 * Builds small dumps with DumpWriter and compares the AMF3 summary that trx_dump_amf_inspect
 * appends, byte for byte or in part. A helper loads the dump, makes the call and turns a nonzero
 * return into the word "refused". The summary is an array of seven elements: id, first URL, size,
 * date, reason, final URL and host.
 */
#include "DumpWriter.h"
#include "KCTAmfSummary.h"

#include <gtest/gtest.h>

#include <string>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
// An inline AMF3 string whose header fits one byte, which holds up to 63 characters; "web1" gets 4
// * 2 + 1 = 9.
std::string inl(const std::string& s) { return std::string(1, char((s.size() << 1) | 1)) + s; }

/// The summary of a fixture dump, or "refused".
std::string summary(const DumpWriter& w, const char* date, const char* id)
{
    const LoadedDump dump(w.bytes());
    smart_str out = {nullptr, 0};
    // The leading "<" shows that output is appended and that a refusal adds nothing. It also
    // ensures that out.s is set when it is read below.
    smart_str_appends(&out, "<");
    const int rc = trx_dump_amf_inspect(&out, dump.buf(), &dump.header, date, id);
    std::string bytes(out.s->val, out.s->len);
    smart_str_free(&out);
    if (rc != 0)
        return bytes == "<" ? "refused" : "refused, but wrote " + bytes;
    return bytes.substr(1);
}

const char* const Date = "Thu, 17 Dec 2026 12:00:00 +0000";
} // namespace

TEST(KCTAmfSummaryTest, SevenElementsWithTheHostAsAReferenceToTheId)
{
    DumpWriter w;
    w.setReason(3);
    w.rec(TIME_STARTUP).ts(1, 0).mem(64).ptr(w.text("/shop/cart")).ptr(w.text("/cart")).ptr(w.text("web1")).end();
    w.rec(TIME_SHUTDOWN).ts(2, 0).end();
    const LoadedDump dump(w.bytes());
    const uint32_t size = uint32_t(dump.header.len + dump.header.additional_data_len);
    // The expected text writes the size as a single char, which is a whole U29 only below 128.
    ASSERT_LT(size, 128u);
    // The host equals the id, the first string entered, so it ends as reference 0. Explicit
    // lengths keep that zero byte.
    EXPECT_EQ(summary(w, Date, "web1"), std::string("\x09\x0F\x01", 3) + "\x06" + inl("web1") + "\x06" +
                                            inl("/shop/cart") + "\x04" + char(size) + "\x06" + inl(Date) +
                                            std::string("\x04\x03", 2) + "\x06" + inl("/cart") +
                                            std::string("\x06\x00", 2));
}

TEST(KCTAmfSummaryTest, AbsentUrlsAndHostAreEmptyStrings)
{
    // A payload with the final URL only.
    DumpWriter only;
    only.rec(TIME_STARTUP).ts(1, 0).ptr(only.text("/a")).end();
    const std::string tail = summary(only, "", "x");
    EXPECT_EQ(tail.substr(tail.size() - 4), std::string("\x06\x01\x06\x01", 4));

    // Zero addresses, the final URL's too.
    DumpWriter zeros;
    // Three 8-byte addresses and 4 further record bytes make the size 28.
    zeros.rec(TIME_STARTUP).ptr(Ptr()).ptr(Ptr()).ptr(Ptr()).end();
    EXPECT_EQ(summary(zeros, "", ""), std::string("\x09\x0F\x01\x06\x01\x06\x01\x04", 8) + char(24 + 4) +
                                          std::string("\x06\x01\x04\x02\x06\x01\x06\x01", 8));
}

TEST(KCTAmfSummaryTest, SizeIsRecordsPlusAdditionalData)
{
    // 1000 bytes of records and 200 bytes of additional data.
    DumpWriter w;
    const Ptr url = w.text("/u");
    w.rec(TIME_STARTUP).ptr(url).ptr(Ptr()).ptr(Ptr()).raw(std::string(1000 - 4 - 24, 'r').data(), 1000 - 4 - 24).end();
    // "/u" and its zero already take 3 bytes, and this text's own zero takes 1.
    w.text(QByteArray(200 - 3 - 1, 't'));
    const LoadedDump dump(w.bytes());
    ASSERT_EQ(dump.header.len, 1000u);
    ASSERT_EQ(dump.header.additional_data_len, 200u);
    const std::string s = summary(w, "", "");
    // 1200 is 9 * 128 + 48, hence 0x89 0x30.
    EXPECT_EQ(s.substr(3 + 2 + 1 + 3, 3), "\x04\x89\x30");
}

TEST(KCTAmfSummaryTest, DumpsWithoutAReadableStartupRecordAreRefused)
{
    DumpWriter empty;
    EXPECT_EQ(summary(empty, Date, "id"), "refused");

    DumpWriter notStartup;
    notStartup.rec(TIME_SHUTDOWN).ptr(notStartup.text("/a")).end();
    EXPECT_EQ(summary(notStartup, Date, "id"), "refused");

    DumpWriter outside;
    outside.rec(TIME_STARTUP).ptr(Ptr::raw(outside.base() + 0x10000)).end();
    EXPECT_EQ(summary(outside, Date, "id"), "refused");

    DumpWriter unterminated;
    // Offset 12 lies behind the 4 leading bytes and the 8-byte address, at "abcd", which no zero
    // byte follows.
    unterminated.rec(TIME_STARTUP).ptr(DumpPtr{DumpPtr::Record, 12}).raw("abcd", 4).end();
    EXPECT_EQ(summary(unterminated, Date, "id"), "refused") << "a text must end inside the dump";
}
