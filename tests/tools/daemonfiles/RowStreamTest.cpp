// The stream in which the reader of another user's database hands root its
// rows: what the writer writes reads back value for value, and anything out
// of form ends the read with its reason, before any claimed length is kept.
#include "RowStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
using namespace DaemonFiles;

/// What a read handed the sink, as text to compare.
class Recorder : public RowStream::Sink
{
public:
    // `index` counts the tables asked for, absent ones too: in the first test the absent table is
    // 0 and the present one 1. Returning true lets the read go on.
    bool table(int index, bool present, const std::vector<int>& columns) override
    {
        seen += "table " + QByteArray::number(index) + (present ? " has" : " none");
        for (const int column : columns)
            seen += ' ' + QByteArray::number(column);
        seen += '\n';
        return true;
    }
    bool row(const std::vector<RowStream::Value>& values) override
    {
        seen += "row";
        for (const RowStream::Value& value : values) {
            seen += ' ';
            seen += value.type;
            // A null matches no branch, so it leaves just its letter. A real is written with 17
            // significant digits, enough to tell any two doubles apart, so 0.1 shows as
            // 0.10000000000000001. Bytes show their full size but at most eight bytes in hex,
            // which keeps the 300000-byte blob readable.
            if (value.type == 'i')
                seen += QByteArray::number(value.integer);
            else if (value.type == 'f')
                seen += QByteArray::number(value.real, 'g', 17);
            else if (value.type == 't' || value.type == 'b')
                seen += QByteArray::number(value.bytes.size()) + ':' + value.bytes.left(8).toHex();
        }
        seen += '\n';
        // The row is recorded before the sink decides: with `stopAfter` 1 the first row gives 1 <
        // 1, so the read is stopped with that row already in `seen`.
        return ++rows < stopAfter;
    }
    bool tableEnd() override
    {
        seen += "end\n";
        return true;
    }
    void extra(char kind, const QByteArray& name, const QByteArray& sql) override
    {
        // The QByteArray around the literal makes the plus signs join text; a bare literal plus a
        // char would move a pointer.
        seen += QByteArray("extra ") + kind + ' ' + name + " [" + sql + "]\n";
    }

    QByteArray seen;
    int rows = 0;
    int stopAfter = 1 << 30;
};

/// The bytes a writer wrote.
QByteArray written(const std::function<void(RowStream::Writer&)>& write)
{
    // A file in memory takes everything before anyone reads. A pipe would block the writer once
    // full, as nothing drains it here.
    const int fd = ::memfd_create("rows", 0);
    {
        // The inner block ends the writer before the size is taken, so whatever it might still
        // write on destruction is counted.
        RowStream::Writer writer(fd);
        write(writer);
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    QByteArray bytes(int(size), '\0');
    // pread takes its own offset, so it does not matter that lseek left the position at the end.
    EXPECT_EQ(::pread(fd, bytes.data(), size_t(size), 0), ssize_t(size));
    ::close(fd);
    return bytes;
}

// The source keeps a reference to `bytes` and the pointer `at`, so both must outlive it; readBack
// holds them for the whole read.
RowStream::Source from(const QByteArray& bytes, int* at)
{
    return [&bytes, at](char* into, size_t size) {
        // All or nothing: with fewer bytes left than asked, nothing is copied and `*at` stays. As
        // it moves by checked sizes alone, `*at` cannot pass the end and the subtraction stays at
        // zero or above.
        if (size_t(bytes.size() - *at) < size)
            return false;
        std::memcpy(into, bytes.constData() + *at, size);
        *at += int(size);
        return true;
    };
}

// `counts` has one entry for each table asked for, the number of its columns asked for; the column
// indexes in the stream must lie below it.
RowStream::Outcome readBack(const QByteArray& bytes, const std::vector<int>& counts, Recorder& recorder,
                            RowStream::Failure* failure)
{
    int at = 0;
    return RowStream::read(from(bytes, &at), counts, recorder, failure);
}

// Lowest byte first, whatever the machine's own order: 268435457, which is 0x10000001, becomes the
// bytes 01 00 00 10.
QByteArray u32(quint32 value)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
    return bytes;
}

TEST(RowStreamTest, WhatTheWriterWritesReadsBackValueForValue)
{
    const QByteArray big(300000, 'x');
    const QByteArray bytes = written([&](RowStream::Writer& out) {
        out.magic();
        out.absent();
        out.present({0, 2});
        out.rowStart();
        // The smallest 64-bit integer has to be computed, since 9223372036854775808 alone does not
        // fit a long long before the minus applies.
        out.integer(-9223372036854775807LL - 1);
        // The length is passed because the zero byte in the middle would end a C string after "a".
        out.text("a\0b", 3);
        out.rowStart();
        out.real(0.1);
        out.null();
        out.rowStart();
        out.blob(big.constData(), quint32(big.size()));
        out.text("", 0);
        out.tableEnd();
        out.extras(2);
        out.extra('v', "loop", "CREATE VIEW loop AS SELECT 1");
        out.extra('r', "spy", QByteArray());
        out.done();
    });
    Recorder recorder;
    RowStream::Failure failure;
    // The second table was asked for with three columns and has 0 and 2 of them, so its rows carry
    // two values, not three.
    EXPECT_EQ(readBack(bytes, {4, 3}, recorder, &failure), RowStream::Whole) << failure.reason.constData();
    EXPECT_EQ(recorder.seen, QByteArray("table 0 none\n"
                                        "table 1 has 0 2\n"
                                        "row i-9223372036854775808 t3:610062\n"
                                        "row f0.10000000000000001 n\n"
                                        "row b300000:7878787878787878 t0:\n"
                                        "end\n"
                                        "extra v loop [CREATE VIEW loop AS SELECT 1]\n"
                                        "extra r spy []\n"));

    // What the reader said instead, made fit for a line.
    const QByteArray failed = written([](RowStream::Writer& out) {
        out.magic();
        out.fail('d', "it is damaged: \x01\xff" + QByteArray(500, 'y'));
    });
    recorder.seen.clear();
    EXPECT_EQ(readBack(failed, {1}, recorder, &failure), RowStream::Failed);
    EXPECT_EQ(failure.kind, 'd');
    EXPECT_EQ(failure.reason, "it is damaged: ??" + QByteArray(RowStream::MaxReason - 17, 'y'));
    EXPECT_TRUE(recorder.seen.isEmpty());

    // A sink that stops it.
    Recorder stopping;
    stopping.stopAfter = 1;
    // These are the bytes that read back whole above, so the outcome is due to the sink alone.
    EXPECT_EQ(readBack(bytes, {4, 3}, stopping, &failure), RowStream::Stopped);
}

// Bytes out of form end the read, each with its reason; bytes cut short end
// it as cut.
TEST(RowStreamTest, BytesOutOfFormOrCutShortEndTheRead)
{
    // The magic, then a present table with one column, index 0. What a case appends therefore
    // stands where a row may begin.
    const QByteArray head = "KTB1H" + u32(1) + u32(0);
    // The reasons give an unexpected mark as the decimal value of its byte: 'Q' is 81, 'q' 113 and
    // 'z' 122. Limits are tested at one above the greatest value allowed.
    const struct
    {
        const char* what;
        QByteArray bytes;
        RowStream::Outcome outcome;
        QByteArray reason;
    } cases[] = {
        {"another magic", "KTB2N", RowStream::OutOfForm, "no stream of rows"},
        {"nothing at all", QByteArray(), RowStream::Cut, QByteArray()},
        {"an unknown table mark", "KTB1Q", RowStream::OutOfForm, "a table's mark 81"},
        {"more columns than asked", "KTB1H" + u32(3) + u32(0) + u32(1) + u32(2), RowStream::OutOfForm,
         "3 columns of 2"},
        {"columns out of order", "KTB1H" + u32(2) + u32(1) + u32(0), RowStream::OutOfForm,
         "a column 0 out of order or range"},
        {"a column beyond those asked", "KTB1H" + u32(1) + u32(2), RowStream::OutOfForm,
         "a column 2 out of order or range"},
        {"a value of an unknown type", head + "Rz", RowStream::OutOfForm, "a value of type 122"},
        {"a value beyond the limit", head + "Rt" + u32(RowStream::MaxValue + 1), RowStream::OutOfForm,
         "a value of 268435457 bytes, beyond 268435456"},
        // A length that lies: nothing of it is kept before its bytes come.
        {"a value cut short", head + "Rb" + u32(RowStream::MaxValue) + "abc", RowStream::Cut, QByteArray()},
        {"a row cut short", head + "Ri" + QByteArray(3, '\0'), RowStream::Cut, QByteArray()},
        {"more names than the limit", "KTB1NX" + u32(RowStream::MaxExtras + 1), RowStream::OutOfForm,
         "100001 more names, beyond 100000"},
        {"a name of an unknown kind", "KTB1NX" + u32(1) + "q" + u32(1) + "a" + u32(0), RowStream::OutOfForm,
         "a name of kind 113"},
        {"a name beyond the limit", "KTB1NX" + u32(1) + "v" + u32(RowStream::MaxName + 1), RowStream::OutOfForm,
         "a name of 4097 bytes, beyond 4096"},
        {"no end", "KTB1NX" + u32(0), RowStream::Cut, QByteArray()},
        {"another end", "KTB1NX" + u32(0) + "Q", RowStream::OutOfForm, "the end's mark 81"},
        {"a failure of an unknown kind", "KTB1Fq" + u32(0), RowStream::OutOfForm, "a failure of kind 113"},
        {"a reason beyond the limit", "KTB1Fo" + u32(RowStream::MaxReason + 1), RowStream::OutOfForm,
         "a reason of 241 bytes, beyond 240"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        RowStream::Failure failure;
        // Every case asks for one table of two columns, hence "3 columns of 2", and column 2 is
        // out of range because 0 and 1 are the valid ones.
        EXPECT_EQ(readBack(c.bytes, {2}, recorder, &failure), c.outcome);
        if (c.outcome == RowStream::OutOfForm) {
            EXPECT_EQ(failure.reason, c.reason);
        }
    }
}

TEST(RowStreamTest, TheRequestReadsBackAndNothingElseDoes)
{
    // The second table has no columns, to show that an empty list keeps its place and does not
    // swallow or drop the table.
    const QList<RowStream::Table> tables = {{"NCA_TASKS", {"NODE_ID", "TASK_ID"}}, {"empty", {}}};
    const QByteArray bytes = RowStream::encodeRequest(tables);
    QList<RowStream::Table> back;
    ASSERT_TRUE(RowStream::decodeRequest(bytes, &back));
    // Asserted, not just expected, because at(1) below is out of bounds on a shorter list.
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.at(0).name, "NCA_TASKS");
    EXPECT_EQ(back.at(0).columns, (QList<QByteArray>{"NODE_ID", "TASK_ID"}));
    EXPECT_TRUE(back.at(1).columns.isEmpty());
    // The request must fill its bytes exactly: one byte too many is refused just as one too few.
    EXPECT_FALSE(RowStream::decodeRequest(bytes + "x", &back));
    EXPECT_FALSE(RowStream::decodeRequest(bytes.left(bytes.size() - 1), &back));
}
} // namespace
