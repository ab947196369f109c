#include "DumpWriter.h"
#include "KCTDumpFile.h"
#include "TestFiles.h"

#include "kovo_errors.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

using namespace KCTDump;

namespace
{
std::vector<std::string> g_warnings;

void recordWarning(int type, const char*, const uint32_t, const char* format, va_list args)
{
    char text[512];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (type == E_WARNING)
        g_warnings.push_back(text);
}

/// A small dump with a record of each common shape and additional data.
DumpWriter smallDump(uint8_t version = 6)
{
    DumpWriter w(0, version);
    w.rec(TIME_STARTUP).ts(1, 2).mem(100).ptr(w.text("/index.php")).ptr(w.text("/")).ptr(w.text("host")).end();
    w.rec(TIME_FUNCTION_CALL).ts(1, 3).ptr(w.function("main")).i32(1).integer(4).end();
    w.rec(TIME_FUNCTION_RETURN).ts(1, 4).i64(0).str("ok").end();
    const DumpWriter::Ptr exit = w.rec(TIME_SHUTDOWN).ts(1, 9).mem(120).end();
    w.setExitRecord(exit);
    return w;
}

class KCTDumpFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _saved = kovo_error_cb;
        kovo_error_cb = recordWarning;
        g_warnings.clear();
    }
    void TearDown() override { kovo_error_cb = _saved; }

    /// Opens `bytes` as a dump file; the mapped record area, or null.
    const unsigned char* open(const QByteArray& bytes, int report = 1)
    {
        const QString path = _dir.filePath(QStringLiteral("dump"));
        TestFiles::write(path, bytes);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        EXPECT_GE(fd, 0);
        header = kovo_monitor_dump_header{};
        const unsigned char* area = trx_read_file(fd, &header, report);
        ::close(fd); // the mapping outlives the descriptor
        return area;
    }
    std::string warning() const { return g_warnings.empty() ? std::string("(none)") : g_warnings.back(); }

    kovo_monitor_dump_header header{};
    QTemporaryDir _dir;
    kovo_error_cb_t _saved = nullptr;
};

/// A header field patched in place.
template <class T>
QByteArray patched(QByteArray bytes, int offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}
} // namespace

TEST_F(KCTDumpFileTest, VersionFiveAndSixOpenAndMapTheWholeDump)
{
    for (uint8_t version : {5, 6}) {
        const QByteArray bytes = smallDump(version).bytes();
        const unsigned char* area = open(bytes);
        ASSERT_NE(area, nullptr) << int(version) << ": " << warning();
        EXPECT_EQ(header.version, version);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(area), bytes.size() - HeaderSize), bytes.mid(HeaderSize));
        EXPECT_EQ(trx_close_file(area), 0);
    }
    EXPECT_TRUE(g_warnings.empty()) << warning();
}

TEST_F(KCTDumpFileTest, AnEmptyDumpMapsJustItsHeader)
{
    const unsigned char* area = open(DumpWriter().bytes());
    ASSERT_NE(area, nullptr) << warning();
    EXPECT_EQ(header.len, 0u);
    EXPECT_EQ(header.additional_data_len, 0u);
    EXPECT_EQ(trx_close_file(area), 0);
}

TEST_F(KCTDumpFileTest, HeaderChecksRefuseWithTheirMessages)
{
    const QByteArray good = smallDump().bytes();
    QByteArray swapped = good;
    std::reverse(swapped.begin() + 8, swapped.begin() + 12);
    const struct
    {
        const char* name;
        QByteArray bytes;
        std::string warning;
    } cases[] = {
        {"magic", patched(good, 0, 'X'), "The file is not a dump file"},
        {"other byte order", swapped, "Wrong endianness for the dump\n"},
        {"api below the range", patched(good, 8, int32_t(19999999)), "Wrong endianness for the dump\n"},
        {"api above the range", patched(good, 8, int32_t(21010000)), "Wrong endianness for the dump\n"},
        {"version 4", patched(good, 3, uint8_t(4)), "Wrong dump version: expected version 5 or 6, dump is 4\n"},
        {"version 7", patched(good, 3, uint8_t(7)), "Wrong dump version: expected version 5 or 6, dump is 7\n"},
        {"AIX dump", patched(good, 4, uint8_t(0x52)),
         "Loading this dump is not supported: dump is AIX, system is non-AIX\n"},
        {"32-bit dump", patched(good, 4, uint8_t(0x02)),
         "Loading this dump is not supported: dump is 32-bit, tool is 64-bit\n"},
        {"shorter than its header", good.left(47), "The file is not a dump file"},
        {"empty file", QByteArray(), "The file is not a dump file"},
    };
    for (const auto& c : cases) {
        g_warnings.clear();
        EXPECT_EQ(open(c.bytes), nullptr) << c.name;
        EXPECT_EQ(warning(), c.warning) << c.name;
        ASSERT_EQ(g_warnings.size(), 1u) << c.name;

        // Without report the dump is refused all the same, silently.
        g_warnings.clear();
        EXPECT_EQ(open(c.bytes, 0), nullptr) << c.name;
        EXPECT_TRUE(g_warnings.empty()) << c.name;
    }
    // The header is handed over even when a check refuses the dump.
    open(patched(good, 3, uint8_t(7)));
    EXPECT_EQ(header.version, 7);
    EXPECT_EQ(header.kovo_api, 20170718);
}

TEST_F(KCTDumpFileTest, EveryTruncationAndAnyExtraByteIsRefused)
{
    const QByteArray good = smallDump().bytes();
    const std::string corrupted = "Reading " + std::to_string(good.size() - HeaderSize) +
                                  " bytes failed, dump file most likely is corrupted";
    for (int length = 0; length < good.size(); ++length) {
        g_warnings.clear();
        EXPECT_EQ(open(good.left(length)), nullptr) << length;
        if (length >= HeaderSize) {
            EXPECT_EQ(warning(), corrupted) << length;
        }
    }
    EXPECT_EQ(open(good + '\0'), nullptr);
    EXPECT_EQ(warning(), corrupted);
}

TEST_F(KCTDumpFileTest, DamagedFramingAndSizesAreRefused)
{
    const QByteArray good = smallDump().bytes();
    kovo_monitor_dump_header h;
    std::memcpy(&h, good.constData(), sizeof h);
    uint32_t firstWord;
    std::memcpy(&firstWord, good.constData() + HeaderSize, 4);

    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        // Moving bytes between the two lengths keeps the file size right.
        {"record area longer, additional data shorter",
         patched(patched(good, 32, h.len + 3), 40, h.additional_data_len - 3)},
        {"record area shorter, additional data longer",
         patched(patched(good, 32, h.len - 3), 40, h.additional_data_len + 3)},
        {"lengths that overflow together", patched(patched(good, 32, ~uint64_t(0)), 40, uint64_t(good.size()))},
        {"record size past the record area", patched(good, HeaderSize, firstWord + (0x100000u << 8))},
        {"record too short for its timestamp", patched(good, HeaderSize, (firstWord & 0xFFu) | (4u << 8))},
        {"exit record outside the record area", patched(good, 16, h.data + h.len + 4)},
        {"exit record before the dump", patched(good, 16, h.data - 8)},
    };
    for (const auto& c : cases) {
        g_warnings.clear();
        const unsigned char* area = open(c.bytes);
        EXPECT_EQ(area, nullptr) << c.name;
        if (area)
            trx_close_file(area);
        EXPECT_EQ(g_warnings.size(), 1u) << c.name;
    }
}
