// The store reader's answer: exactly its form is read, and what the reader
// writes for any count or reason is of that form.
#include "NCAStoreReadAnswer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using NCAStoreReadAnswer::Answer;

// The text goes in by pointer and length, so a zero byte inside it reaches the parser instead of
// ending the text; the "ok 1\0\n" case, six bytes long, depends on this.
bool parse(const std::string& text, Answer& answer)
{
    return NCAStoreReadAnswer::parse(text.data(), text.size(), answer);
}
} // namespace

TEST(NCAStoreReadAnswerTest, OnlyAnAnswerOfTheFormIsRead)
{
    // A reason of exactly MaxReason bytes marks the limit: it is read as it stands, and the same
    // reason with one more r is refused.
    const std::string longest(NCAStoreReadAnswer::MaxReason, 'r');
    // ok, count and reason are compared only where read is true; in the refused cases they are
    // fillers.
    const struct
    {
        std::string text;
        bool read;
        bool ok;
        int64_t count;
        std::string reason;
    } cases[] = {
        {"ok 0\n", true, true, 0, ""},
        {"ok 42\n", true, true, 42, ""},
        {"ok 999999999999999999\n", true, true, 999999999999999999LL, ""},
        {"error database disk image is malformed\n", true, false, 0, "database disk image is malformed"},
        {"error " + longest + "\n", true, false, 0, longest},
        {"error caf\xc3\xa9 ferm\xc3\xa9\n", true, false, 0, "caf\xc3\xa9 ferm\xc3\xa9"},
        // Nineteen digits could pass what a count holds.
        {"ok 1000000000000000000\n", false, false, 0, ""},
        {"ok 042\n", false, false, 0, ""},
        {"ok -1\n", false, false, 0, ""},
        {"ok +1\n", false, false, 0, ""},
        {"ok 1 \n", false, false, 0, ""},
        {"ok  1\n", false, false, 0, ""},
        {"ok \n", false, false, 0, ""},
        {"ok 1", false, false, 0, ""},
        {"ok 1\n\n", false, false, 0, ""},
        {"ok 1\nok 2\n", false, false, 0, ""},
        {"OK 1\n", false, false, 0, ""},
        {"ok 1\r\n", false, false, 0, ""},
        {std::string("ok 1\0\n", 6), false, false, 0, ""},
        {"error \n", false, false, 0, ""},
        {"error " + longest + "r\n", false, false, 0, ""},
        {"error a\tb\n", false, false, 0, ""},
        {"error a\x7f\n", false, false, 0, ""},
        {"error a\nerror b\n", false, false, 0, ""},
        {"errors a\n", false, false, 0, ""},
        {"\n", false, false, 0, ""},
        {"", false, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Answer answer;
        // A marker set before parsing: a refused text must leave the caller's reason as it was, so
        // no half-read answer shows through.
        answer.reason = "untouched";
        // An assertion, not an expectation, because the checks below make sense only once the
        // parser's verdict is the expected one.
        ASSERT_EQ(parse(c.text, answer), c.read);
        if (!c.read) {
            EXPECT_EQ(answer.reason, "untouched");
            continue;
        }
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.count, c.count);
        EXPECT_EQ(answer.reason, c.reason);
    }
}

TEST(NCAStoreReadAnswerTest, WhatTheReaderWritesIsOfTheForm)
{
    const struct
    {
        std::string reason;
        std::string written;
    } cases[] = {
        {"no such table: events", "no such table: events"},
        {"", "unknown failure"},
        {"line\none\ttwo\x7f", "line?one?two?"},
        {std::string(300, 'x'), std::string(NCAStoreReadAnswer::MaxReason, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Answer answer;
        ASSERT_TRUE(parse(NCAStoreReadAnswer::error(c.reason), answer));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.reason, c.written);
    }
    // Both ends of the range a count may have, 0 and eighteen nines, come back unchanged.
    for (const int64_t count : {int64_t(0), int64_t(7), int64_t(999999999999999999LL)}) {
        Answer answer;
        ASSERT_TRUE(parse(NCAStoreReadAnswer::ok(count), answer));
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.count, count);
    }
    // Counts outside that range are clamped rather than written as they are, because parse()
    // refuses a sign and nineteen digits: -5 is written as 0, and INT64_MAX as eighteen nines.
    Answer negative, huge;
    ASSERT_TRUE(parse(NCAStoreReadAnswer::ok(-5), negative));
    EXPECT_EQ(negative.count, 0);
    ASSERT_TRUE(parse(NCAStoreReadAnswer::ok(INT64_MAX), huge));
    EXPECT_EQ(huge.count, 999999999999999999LL);
}

TEST(NCAStoreReadAnswerTest, RowsAndALockedDatabaseAreReadOnlyInTheirForm)
{
    using NCAStoreReadAnswer::Field;
    // One bytes field of MaxRowSize - 1 characters, the x included. The refused case further down
    // adds two digits, not one, so the hex digits still pair up and only the length can be at
    // fault.
    const std::string longestText = "x" + std::string(NCAStoreReadAnswer::MaxRowSize - 2, 'a');
    // Exactly MaxRows rows, with a first line that states the same number; a stated number that
    // differs from the lines after it is refused, as in the "rows 0\n1\n" case.
    std::string manyRows = "rows " + std::to_string(NCAStoreReadAnswer::MaxRows) + "\n";
    for (size_t i = 0; i < NCAStoreReadAnswer::MaxRows; ++i)
        manyRows += "1\n";
    const struct
    {
        std::string text;
        bool read;
        size_t rows;
    } cases[] = {
        {"rows 0\n", true, 0},
        {"rows 1\n7\n", true, 1},
        {"rows 2\n1 x6162 -3\nx 0 x00ff\n", true, 2},
        {"rows 1\n" + longestText + "\n", true, 1},
        {manyRows, true, NCAStoreReadAnswer::MaxRows},
        {"rows 1\n" + longestText + "aa\n", false, 0},
        {"rows " + std::to_string(NCAStoreReadAnswer::MaxRows + 1) + "\n", false, 0},
        {"rows 1\n", false, 0},
        {"rows 1\n1\n2\n", false, 0},
        {"rows 0\n1\n", false, 0},
        {"rows 1\n\n", false, 0},
        {"rows 1\n1 \n", false, 0},
        {"rows 1\n 1\n", false, 0},
        {"rows 1\n1  2\n", false, 0},
        {"rows 1\n-0\n", false, 0},
        {"rows 1\n01\n", false, 0},
        {"rows 1\n+1\n", false, 0},
        {"rows 1\n1000000000000000000\n", false, 0},
        {"rows 1\nx6\n", false, 0},
        {"rows 1\nx6G\n", false, 0},
        {"rows 1\nx6A\n", false, 0},
        {"rows 1\nab\n", false, 0},
        {"rows 1\n1\r\n", false, 0},
        {"rows 1\n1", false, 0},
        {"rows 01\n1\n", false, 0},
        {"rows\n", false, 0},
        {"ok 1\n1\n", false, 0},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because the texts at the limits are very long.
        SCOPED_TRACE(c.text.substr(0, 80));
        Answer answer;
        answer.reason = "untouched";
        ASSERT_EQ(parse(c.text, answer), c.read);
        if (!c.read) {
            EXPECT_EQ(answer.reason, "untouched");
            continue;
        }
        EXPECT_TRUE(answer.ok);
        EXPECT_TRUE(answer.hasRows);
        EXPECT_EQ(answer.rows.size(), c.rows);
        // For rows, count repeats how many there are, so "rows 0\n" gives an answer that is ok
        // with a count of 0.
        EXPECT_EQ(answer.count, int64_t(c.rows));
        // Writing the parsed answer gives back the same bytes. This holds because a value has just
        // one accepted spelling: -0, 01, +1 and upper-case hex digits are all refused above.
        EXPECT_EQ(NCAStoreReadAnswer::write(answer), c.text);
    }
    Answer three;
    ASSERT_TRUE(parse("rows 2\n1 x6162 -3\nx 0 x00ff\n", three));
    // The pairs 61 and 62 are the bytes of "ab"; the x in front is what tells bytes from a number.
    EXPECT_EQ(three.rows[0], (NCAStoreReadAnswer::Row{Field::number(1), Field::bytes("ab"), Field::number(-3)}));
    // An x with no digits is an empty bytes field, not a missing one. The length 2 is given for
    // the last field because its first byte is zero and would otherwise end the string.
    EXPECT_EQ(three.rows[1],
              (NCAStoreReadAnswer::Row{Field::bytes(""), Field::number(0), Field::bytes(std::string("\0\xff", 2))}));

    Answer locked;
    ASSERT_TRUE(parse("busy database is locked\n", locked));
    EXPECT_FALSE(locked.ok);
    // A locked database has the same reason text under either word; only the leading "busy" sets
    // this flag, and ok is false both ways.
    EXPECT_TRUE(locked.busy);
    EXPECT_EQ(locked.reason, "database is locked");
    Answer failed;
    ASSERT_TRUE(parse("error database is locked\n", failed));
    EXPECT_FALSE(failed.busy);
    EXPECT_FALSE(parse("busy \n", failed));
    EXPECT_FALSE(parse("busy a\tb\n", failed));
}

TEST(NCAStoreReadAnswerTest, RowsThatDoNotFitTheFormAreNotWritten)
{
    using NCAStoreReadAnswer::Field;
    // A marker again: rows() must leave the text alone whenever it returns false.
    std::string text = "before";
    // One row without fields would be written as a blank line, which parse() refuses.
    EXPECT_FALSE(NCAStoreReadAnswer::rows({{}}, text));
    // Each byte takes two hex digits, so MaxRowSize / 2 bytes and the x come to one character more
    // than MaxRowSize.
    EXPECT_FALSE(NCAStoreReadAnswer::rows(
        {{Field::bytes(std::string(NCAStoreReadAnswer::MaxRowSize / 2, 'a'))}}, text));
    EXPECT_FALSE(NCAStoreReadAnswer::rows(
        std::vector<NCAStoreReadAnswer::Row>(NCAStoreReadAnswer::MaxRows + 1, {Field::number(1)}), text));
    EXPECT_EQ(text, "before");
    // A number past 18 digits reads as the largest of its sign.
    ASSERT_TRUE(NCAStoreReadAnswer::rows({{Field::number(INT64_MAX), Field::number(INT64_MIN)}}, text));
    // The earlier text is replaced, not appended to. Unlike a count, a negative field keeps its
    // sign when it is clamped.
    EXPECT_EQ(text, "rows 1\n999999999999999999 -999999999999999999\n");
}
