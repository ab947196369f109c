/*
 * Feeds hand-written binary dumps to KCTTreeBuilder and checks what it passes to its writer.
 * DumpWriter assembles the records and the texts, classes and functions they point to.
 * RecordingDumper then keeps the nodes, function table and metadata in the order they arrive.
 * Opening records return a pointer that the matching closing record refers to. The tests cover
 * tree shape, time and memory figures, value texts and the refusal of damaged input.
 */
#include "DumpWriter.h"
#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTTreeBuilder.h"
#include "KException.h"
#include "RecordingDumper.h"

#include <gtest/gtest.h>

#include <functional>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
/// Builds the tree of a fixture dump into a recording writer.
Recording build(const DumpWriter& w)
{
    // The dump and the dumper live only inside this function. Returning the base part by value
    // copies the recorded data out, so the result can be examined after both are gone.
    const LoadedDump dump(w.bytes());
    RecordingDumper dumper;
    KCTTreeBuilder builder;
    builder.buildTree(&dump.header, dump.buf(), dumper);
    return static_cast<const Recording&>(dumper);
}

struct Shape
{
    int type;
    int depth;
    // Counts direct children only: a header sent during an output write counts for the write, not
    // for the branch around it.
    qint64 children;
    bool operator==(const Shape& o) const { return type == o.type && depth == o.depth && children == o.children; }
};
// Lets GoogleTest print a readable shape when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Shape& s)
{
    return os << "{type " << s.type << ", depth " << s.depth << ", children " << s.children << "}";
}
// Keeps the order of writing, so comparing two lists checks the sequence of nodes as well as their
// depths and child counts.
QList<Shape> shapes(const Recording& d)
{
    QList<Shape> result;
    for (const auto& n : d.nodes)
        result << Shape{n.type, n.depth, n.children};
    return result;
}

TEST(KCTTreeBuilderTest, EmptyRecordAreaWritesTheRootTwiceAndTheMetadata)
{
    DumpWriter w;
    const Recording d = build(w);
    // The root is written once at the start, when it has no children yet, and again at the end
    // with its final count. Both writes carry the same id, so they describe one node.
    EXPECT_EQ(shapes(d), (QList<Shape>{{KCTNode::kRoot, 0, 0}, {KCTNode::kRoot, 0, 0}}));
    EXPECT_EQ(d.nodes[0].id, d.nodes[1].id);
    // The function table is handed over even when it is empty.
    EXPECT_TRUE(d.tableWritten);
    EXPECT_TRUE(d.functions.isEmpty());
    ASSERT_EQ(d.metadataWrites.size(), 1);
    EXPECT_FALSE(d.metadataWrites[0].isFull);
    EXPECT_FALSE(d.metadataWrites[0].isLite);
    EXPECT_TRUE(d.metadataWrites[0].url.isNull());
}

TEST(KCTTreeBuilderTest, NodesAreWrittenWhenTheyCloseWithTheirDepths)
{
    DumpWriter w;
    w.setFlags(Flag64Bit | FlagBufferFull);
    const Ptr start = w.rec(TIME_STARTUP).ptr(w.text("/index.php?x=1")).ptr(w.text("/index.php")).ptr(w.text("example.org")).end();
    const Ptr main = w.rec(TIME_FUNCTION_CALL).ptr(w.function("main")).end();
    // The byte before the header text selects the operation: 1 reads as "HEADER REPLACE", while 0
    // elsewhere in these tests reads as plain "HEADER".
    w.rec(TIME_SAPI_HEADER).u8(1).bytes("Location: /x").end();
    w.rec(TIME_FUNCTION_RETURN).ptr(main).end();
    w.rec(TIME_SHUTDOWN).ptr(start).end();
    const Recording d = build(w);

    // A leaf is written as soon as it is read and a branch when it closes, so children come before
    // their parents. Startup has depth 1 and the call inside it depth 2. The header within that
    // call also gets 2, because a leaf takes the depth of the branch that holds it.
    EXPECT_EQ(shapes(d), (QList<Shape>{{KCTNode::kRoot, 0, 0},
                                       {KCTNode::kSAPIHeader, 2, 0},
                                       {KCTNode::kFunctionCall, 2, 1},
                                       {KCTNode::kStartup, 1, 1},
                                       {KCTNode::kRoot, 0, 1}}));
    EXPECT_EQ(d.nodes[1].text, QStringLiteral("HEADER REPLACE \"Location: /x\""));
    EXPECT_EQ(d.nodes[2].preview, QStringLiteral("main()"));
    EXPECT_EQ(d.nodes[3].preview, QStringLiteral("REQUEST STARTUP: REQUEST: /index.php?x=1, URL: /index.php"));
    // The call is written before its parent, yet already names the parent's id. Ids must therefore
    // be fixed when a node opens, not when it is written.
    EXPECT_EQ(d.nodes[2].parentId, d.nodes[3].id);
    ASSERT_EQ(d.functions.size(), 1);
    EXPECT_EQ(d.functions[0].key, QByteArray("main"));
    EXPECT_EQ(d.functions[0].count, 1);
    ASSERT_EQ(d.metadataWrites.size(), 1);
    EXPECT_TRUE(d.metadataWrites[0].isFull);
    // The metadata takes the URL without the query string, not the request text that startup also
    // carries.
    EXPECT_EQ(d.metadataWrites[0].url, QStringLiteral("/index.php"));
}

TEST(KCTTreeBuilderTest, InclusiveExclusiveAndMemoryFigures)
{
    DumpWriter w;
    const Ptr f = w.function("f", Ptr(), "/app/f.php", 3);
    const Ptr g = w.function("g");
    // Timestamps are seconds and microseconds. All three pointers are null, so the startup node
    // gets its figures but no request, URL or host.
    const Ptr start = w.rec(TIME_STARTUP).ts(100, 0).mem(1000).ptr(Ptr()).ptr(Ptr()).ptr(Ptr()).end();
    const Ptr fCall = w.rec(TIME_FUNCTION_CALL).ts(100, 100).mem(2000).ptr(f).end();
    const Ptr gCall = w.rec(TIME_FUNCTION_CALL).ts(100, 200).mem(2500).ptr(g).end();
    w.rec(TIME_FUNCTION_RETURN).ts(100, 500).mem(2400).ptr(gCall).end(); // memory shrank: 0
    w.rec(TIME_FUNCTION_RETURN).ts(100, 900).mem(3000).ptr(fCall).end();
    w.rec(TIME_SHUTDOWN).ts(101, 50).mem(900).ptr(start).end();
    const Recording d = build(w);

    // The inner call g closes first and so comes first. Its time is 500 - 200 = 300 microseconds.
    // Its memory would be 2400 - 2500, which is negative and is stored as 0.
    const auto calls = d.ofType(KCTNode::kFunctionCall);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].function, QStringLiteral("g"));
    EXPECT_EQ(calls[0].inclusive, 300);
    EXPECT_EQ(calls[0].exclusive, 300);
    EXPECT_EQ(calls[0].memory, 0);
    // For f the time is 900 - 100 = 800, and taking off the 300 of g leaves 500 exclusive. Memory
    // is 3000 - 2000 = 1000, with nothing deducted for the child.
    EXPECT_EQ(calls[1].inclusive, 800);
    EXPECT_EQ(calls[1].exclusive, 500);
    EXPECT_EQ(calls[1].memory, 1000);
    const auto startup = d.only(KCTNode::kStartup);
    EXPECT_EQ(startup.inclusive, 1000050);
    // Only the direct child f is deducted. The 300 of g is already contained in the 800 of f and
    // must not be taken off twice.
    EXPECT_EQ(startup.exclusive, 1000050 - 800);
    EXPECT_EQ(startup.children, 1);
    EXPECT_EQ(startup.memory, 0); // below the opening figure
    EXPECT_EQ(d.nodes.last().type, KCTNode::kRoot);
    EXPECT_EQ(d.nodes.last().children, 1);
    ASSERT_EQ(d.functions.size(), 2);
    // The table is ordered by function key, not by the order in which the calls closed.
    EXPECT_EQ(d.functions[0].name, QStringLiteral("f"));
    EXPECT_EQ(d.functions[0].file, QStringLiteral("/app/f.php"));
    EXPECT_EQ(d.functions[0].line, 3);
    EXPECT_EQ(d.functions[0].incl, 800);
    EXPECT_EQ(d.functions[0].excl, 500);
    EXPECT_EQ(d.functions[0].memory, 1000);
}

TEST(KCTTreeBuilderTest, ElapsedTimeByClock)
{
    struct Case
    {
        // Ticks per millisecond, so 1024000 ticks at 512000 give 2 ms, or 2000 microseconds. With
        // 0 the records carry seconds and microseconds instead.
        int32_t freq;
        // These add the timestamp, or nothing, to a record that has been started but not yet
        // ended.
        std::function<void(DumpWriter::Rec&)> open, close;
        qint64 micros;
    };
    // The third case crosses a second boundary: from 10.9 s to 11.1 s the microsecond parts alone
    // would give -800000, and the full second brings it to 200000.
    const Case cases[] = {
        {512000, [](DumpWriter::Rec& r) { r.ticks(5000); }, [](DumpWriter::Rec& r) { r.ticks(5000 + 1024000); }, 2000},
        {512000, [](DumpWriter::Rec& r) { r.ticks(7); }, [](DumpWriter::Rec& r) { r.ticks(7 + 1536000000ull); }, 3000000},
        {0, [](DumpWriter::Rec& r) { r.ts(10, 900000); }, [](DumpWriter::Rec& r) { r.ts(11, 100000); }, 200000},
        // Without a timestamp on either side there is no time.
        {0, [](DumpWriter::Rec&) {}, [](DumpWriter::Rec& r) { r.ts(11, 100000); }, 0},
        {0, [](DumpWriter::Rec& r) { r.ts(10, 0); }, [](DumpWriter::Rec&) {}, 0},
    };
    for (const Case& c : cases) {
        DumpWriter w(c.freq, c.freq ? 5 : 6);
        auto open = w.rec(TIME_FUNCTION_CALL);
        // The timestamp has to go in before the pointer, because the fields of a record are read
        // in a fixed order.
        c.open(open);
        const Ptr call = open.ptr(w.function("f")).end();
        auto close = w.rec(TIME_FUNCTION_RETURN);
        c.close(close);
        close.ptr(call).end();
        const Recording d = build(w);
        EXPECT_EQ(d.only(KCTNode::kFunctionCall).inclusive, c.micros) << "freq " << c.freq;
    }
}

TEST(KCTTreeBuilderTest, NodeWithoutTimestampGetsNegativeExclusive)
{
    DumpWriter w;
    // The include opens without a timestamp, so the one on its return has nothing to be measured
    // against and its inclusive time stays 0.
    const Ptr outer = w.rec(TIME_INCLUDE_CALL).ptr(w.text("/a.php")).end();
    const Ptr inner = w.rec(TIME_FUNCTION_CALL).ts(1, 0).ptr(w.function("f")).end();
    w.rec(TIME_FUNCTION_RETURN).ts(1, 40).ptr(inner).end();
    w.rec(TIME_INCLUDE_RETURN).ts(2, 0).ptr(outer).end();
    const Recording d = build(w);
    const auto include = d.only(KCTNode::kInclude);
    EXPECT_EQ(include.inclusive, 0);
    // The child's 40 microseconds are deducted all the same, and 0 - 40 is kept as a negative
    // number rather than clamped to 0.
    EXPECT_EQ(include.exclusive, -40);
    EXPECT_EQ(include.text, QStringLiteral("/a.php"));
}

TEST(KCTTreeBuilderTest, RecursionCountsEveryCallButTotalsOnlyTheOutermost)
{
    DumpWriter w;
    const Ptr f = w.function("f");
    // Three nested calls of the same function, which last 100, 30 and 10 microseconds from the
    // outermost inwards.
    const Ptr c1 = w.rec(TIME_FUNCTION_CALL).ts(0, 0).mem(100).ptr(f).end();
    const Ptr c2 = w.rec(TIME_FUNCTION_CALL).ts(0, 10).mem(200).ptr(f).end();
    const Ptr c3 = w.rec(TIME_FUNCTION_CALL).ts(0, 20).mem(300).ptr(f).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 30).mem(350).ptr(c3).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 40).mem(400).ptr(c2).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 100).mem(500).ptr(c1).end();
    const Recording d = build(w);
    ASSERT_EQ(d.functions.size(), 1);
    EXPECT_EQ(d.functions[0].count, 3);
    // Adding up all three calls would count the inner time repeatedly, giving 140. Only the
    // outermost call enters the totals: 100 inclusive, 100 - 30 = 70 exclusive and 500 - 100 = 400
    // of memory.
    EXPECT_EQ(d.functions[0].incl, 100);
    EXPECT_EQ(d.functions[0].excl, 100 - 30);
    EXPECT_EQ(d.functions[0].memory, 400);
}

TEST(KCTTreeBuilderTest, CallsClosedByShutdownOrCrashKeepOutOfTheTotals)
{
    for (unsigned closing : {unsigned(TIME_SHUTDOWN), unsigned(TIME_CRASH)}) {
        DumpWriter w;
        w.rec(TIME_STARTUP).ts(5, 0).mem(10).ptr(Ptr()).end();
        w.rec(TIME_FUNCTION_CALL).ts(5, 100).mem(20).ptr(w.function("a")).end();
        w.rec(TIME_INCLUDE_CALL).ts(5, 200).mem(30).ptr(w.text("/b.php")).end();
        // The record stays open here because the two kinds differ: shutdown carries a pointer to
        // its opening record, a crash carries none.
        auto last = w.rec(closing).ts(6, 0).mem(90);
        if (closing == TIME_SHUTDOWN)
            last.ptr(Ptr());
        last.end();
        const Recording d = build(w);

        QList<Shape> expected;
        expected << Shape{KCTNode::kRoot, 0, 0};
        // A crash adds a node of its own under the innermost open branch. It is written first, at
        // depth 4, and gives the include a child that it lacks after a shutdown.
        if (closing == TIME_CRASH)
            expected << Shape{KCTNode::kScriptCrash, 4, 0};
        expected << Shape{KCTNode::kInclude, 3, closing == TIME_CRASH ? 1 : 0} << Shape{KCTNode::kFunctionCall, 2, 1}
                 << Shape{KCTNode::kStartup, 1, 1} << Shape{KCTNode::kRoot, 0, 1};
        EXPECT_EQ(shapes(d), expected) << closing;
        if (closing == TIME_CRASH) {
            EXPECT_EQ(d.nodes[1].inclusive, 0);
            EXPECT_EQ(d.nodes[1].preview, QStringLiteral("Script Crash!"));
        }
        // Every branch ends at the closing record's time and memory figure.
        EXPECT_EQ(d.only(KCTNode::kInclude).inclusive, 999800);
        // Memory is the closing figure minus the branch's own opening figure, here 90 - 30 = 60.
        EXPECT_EQ(d.only(KCTNode::kInclude).memory, 60);
        EXPECT_EQ(d.only(KCTNode::kFunctionCall).inclusive, 999900);
        EXPECT_EQ(d.only(KCTNode::kStartup).inclusive, 1000000);
        ASSERT_EQ(d.functions.size(), 1);
        // The call is counted although it never returned, but its 999900 microseconds stay on the
        // node and do not reach the function's inclusive total.
        EXPECT_EQ(d.functions[0].count, 1);
        EXPECT_EQ(d.functions[0].incl, 0);
    }
}

TEST(KCTTreeBuilderTest, DumpEndingInsideBranchesClosesThemAllUpToTheRoot)
{
    DumpWriter w;
    w.rec(TIME_STARTUP).ts(1, 0).ptr(Ptr()).end();
    w.rec(TIME_FUNCTION_CALL).ts(1, 10).ptr(w.function("a")).end();
    w.rec(TIME_FUNCTION_CALL).ts(1, 20).ptr(w.function("b")).end();
    const Recording d = build(w);
    // With no closing record the open branches are written from the innermost outwards, b before a
    // before startup, so each parent has its child count by then.
    EXPECT_EQ(shapes(d), (QList<Shape>{{KCTNode::kRoot, 0, 0},
                                       {KCTNode::kFunctionCall, 3, 0},
                                       {KCTNode::kFunctionCall, 2, 1},
                                       {KCTNode::kStartup, 1, 1},
                                       {KCTNode::kRoot, 0, 1}}));
    // The dump has no closing times at all, so every duration stays 0 even though the calls have
    // opening timestamps.
    for (const auto& n : d.nodes)
        EXPECT_EQ(n.inclusive, 0);
}

TEST(KCTTreeBuilderTest, CallRecordParts)
{
    DumpWriter w;
    const Ptr job = w.classEntry("Job");
    const Ptr run = w.function("run", job, "/app/Job.php", 9);
    const Ptr file = w.text("/app/index.php");
    // Arguments 1, "a" and null, with a location and a $this.
    const Ptr c1 = w.rec(TIME_METHOD_CALL).ptr(run).loc(file, 12).object(job, 4).i32(3).integer(1).str("a").null().end();
    // The value after the pointer is what the call returned. The pointer itself takes 8 bytes,
    // which is why a longer payload signals that a value follows.
    w.rec(TIME_FUNCTION_RETURN).ptr(c1).str("done").end();
    // Payload ends after the pointer and location: no $this, no arguments,
    // the argument count of the entry stays as it was.
    const Ptr c2 = w.rec(TIME_METHOD_CALL).ptr(run).loc(file, -5).end();
    // An exception closes the call just as a return does, but the value goes into the exception
    // field instead of the return value.
    w.rec(TIME_FUNCTION_EXCEPTION).ptr(c2).object(w.classEntry("Error"), 9).end();
    // No arguments; a return of exactly 8 bytes stores no value.
    const Ptr c3 = w.rec(TIME_FUNCTION_CALL).ptr(w.function("main")).i32(0).end();
    w.rec(TIME_FUNCTION_RETURN).ptr(c3).end();
    // A call without function.
    const Ptr c4 = w.rec(TIME_FUNCTION_CALL).ptr(Ptr()).end();
    w.rec(TIME_FUNCTION_RETURN).ptr(c4).end();
    const Recording d = build(w);

    const auto calls = d.ofType(KCTNode::kFunctionCall);
    ASSERT_EQ(calls.size(), 4);
    // The count of 3 before the values tells the reader how many to take. They are joined with a
    // comma and a space.
    EXPECT_EQ(calls[0].args, QStringLiteral("1, \"a\", null"));
    EXPECT_EQ(calls[0].thisValue, QStringLiteral("object(Job#4)"));
    EXPECT_EQ(calls[0].returnValue, QStringLiteral("\"done\""));
    EXPECT_EQ(calls[0].flags, 1);
    EXPECT_EQ(calls[0].file, QStringLiteral("/app/index.php"));
    EXPECT_EQ(calls[0].line, 12);
    EXPECT_EQ(calls[0].preview, QStringLiteral("Job::run()"));
    EXPECT_TRUE(calls[1].args.isNull());
    EXPECT_TRUE(calls[1].thisValue.isNull());
    EXPECT_EQ(calls[1].exception, QStringLiteral("object(Error#9)"));
    EXPECT_EQ(calls[1].line, 0); // negative lines read as 0
    EXPECT_TRUE(calls[2].args.isNull());
    EXPECT_TRUE(calls[2].returnValue.isNull());
    // A null function pointer still produces a node, but one whose function name and preview are
    // null strings.
    EXPECT_TRUE(calls[3].function.isNull());
    EXPECT_TRUE(calls[3].preview.isNull());

    // Four calls give two entries: both calls of run share one, and the call without a function
    // adds none.
    ASSERT_EQ(d.functions.size(), 2);
    EXPECT_EQ(d.functions[0].key, QByteArray("main"));
    // The key of a method differs from that of a plain function: run in class Job gives
    // "runrunJob", while main is just "main".
    EXPECT_EQ(d.functions[1].key, QByteArray("runrunJob"));
    EXPECT_EQ(d.functions[1].scope, QStringLiteral("Job"));
    EXPECT_EQ(d.functions[1].count, 2);
    // The second call of run carries no argument count, so the 3 from the first one remains.
    EXPECT_EQ(d.functions[1].argCount, 3);
}

TEST(KCTTreeBuilderTest, InternalFunctionsHaveNoFileAndNoLine)
{
    DumpWriter w;
    const Ptr c = w.rec(TIME_FUNCTION_CALL).ptr(w.function("strlen", Ptr(), QByteArray(), 0, 1)).end();
    w.rec(TIME_FUNCTION_RETURN).ptr(c).integer(3).end();
    const Recording d = build(w);
    ASSERT_EQ(d.functions.size(), 1);
    EXPECT_TRUE(d.functions[0].file.isEmpty());
    EXPECT_EQ(d.functions[0].line, 0);
    // Having no source file does not affect the call itself, which still gets its return value.
    EXPECT_EQ(d.only(KCTNode::kFunctionCall).returnValue, QStringLiteral("3"));
}

TEST(KCTTreeBuilderTest, LeafAndSpanRecords)
{
    DumpWriter w;
    const Ptr file = w.text("/app/page.php");
    const Ptr start = w.rec(TIME_STARTUP).ts(1, 0).ptr(Ptr()).end();
    // Opens at 5 and is closed by the exception at 8, so it lasts 3 microseconds. The location is
    // where the include statement stands, the pointer after it names the included file.
    const Ptr inc = w.rec(TIME_INCLUDE_CALL).ts(1, 5).loc(file, 3).ptr(w.text("/app/lib.php")).end();
    w.rec(TIME_INCLUDE_EXCEPTION).ts(1, 8).ptr(inc).object(w.classEntry("Oops"), 2).end();
    // The 6 is the length of the text in bytes: a, a quote, b, a backslash, c and a newline.
    w.rec(TIME_SAPI_WRITE_START).ts(1, 10).loc(file, 4).i32(6).bytes("a\"b\\c\n").end();
    // Arrives between the start and the end of the write, so it becomes a child of the write node.
    w.rec(TIME_SAPI_HEADER).ts(1, 11).u8(0).bytes("X-A: 1").end();
    w.rec(TIME_SAPI_WRITE_END).ts(1, 20).ptr(Ptr()).end();
    w.rec(TIME_SAPI_SEND_HEADERS).end();
    // All 16 bytes count as text here, including the closing zero byte, which shows up as \000 in
    // the expected string.
    w.rec(TIME_SAPI_SEND_HEADERS).bytes(QByteArray("HTTP/1.1 200 OK\0", 16)).end();
    // A flush leaves no node in the tree.
    w.rec(TIME_SAPI_FLUSH).ts(1, 21).end();
    w.rec(20).i32(7).end(); // a kind this reader does not know
    // The 18 bytes end in two zero bytes, but an error message stops at the first one, unlike the
    // header text above.
    w.rec(TIME_SCRIPT_ERROR).ts(1, 22).loc(file, 8).i32(2).bytes(QByteArray("Division by zero\0\0", 18)).end();
    w.rec(TIME_USER_EVENT).ptr(w.text("slow")).i32(3).end();
    w.rec(TIME_SCRIPT_EXIT).ts(1, 30).end();
    w.rec(TIME_SHUTDOWN).ts(1, 40).ptr(start).end();
    const Recording d = build(w);

    // Startup has seven direct children: the include, the write, two header sends, the error, the
    // event and the exit. The flush, the unknown kind 20 and the shutdown add nothing, and the
    // records after kind 20 are still read correctly.
    EXPECT_EQ(shapes(d), (QList<Shape>{{KCTNode::kRoot, 0, 0},
                                       {KCTNode::kInclude, 2, 0},
                                       {KCTNode::kSAPIHeader, 2, 0},
                                       {KCTNode::kSAPIWrite, 2, 1},
                                       {KCTNode::kSAPISendHeaders, 1, 0},
                                       {KCTNode::kSAPISendHeaders, 1, 0},
                                       {KCTNode::kScriptError, 1, 0},
                                       {KCTNode::kMonitorEvent, 1, 0},
                                       {KCTNode::kScriptExit, 1, 0},
                                       {KCTNode::kStartup, 1, 7},
                                       {KCTNode::kRoot, 0, 1}}));
    const auto include = d.nodes[1];
    EXPECT_EQ(include.exception, QStringLiteral("object(Oops#2)"));
    EXPECT_EQ(include.preview, QStringLiteral("INCLUDE /app/lib.php EXCEPTION: object(Oops#2)"));
    EXPECT_EQ(include.file, QStringLiteral("/app/page.php"));
    EXPECT_EQ(include.line, 3);
    EXPECT_EQ(include.inclusive, 3);
    EXPECT_EQ(d.nodes[2].text, QStringLiteral("HEADER \"X-A: 1\""));
    // An output write ends without times and adds none to its parent.
    const auto write = d.nodes[3];
    EXPECT_EQ(write.text, QStringLiteral("\"a\\\"b\\\\c\\n\""));
    EXPECT_EQ(write.preview, QStringLiteral("WRITE: \"a\\\"b\\\\c\\n\""));
    EXPECT_EQ(write.file, QStringLiteral("/app/page.php"));
    EXPECT_EQ(write.line, 4);
    EXPECT_EQ(write.inclusive, 0);
    EXPECT_EQ(d.nodes[4].text, QStringLiteral("SEND_HEADERS "));
    EXPECT_EQ(d.nodes[5].text, QStringLiteral("SEND_HEADERS \"HTTP/1.1 200 OK\\000\""));
    EXPECT_EQ(d.nodes[6].text, QStringLiteral("Division by zero"));
    EXPECT_EQ(d.nodes[6].preview, QStringLiteral("Script error (2): Division by zero"));
    EXPECT_EQ(d.nodes[6].line, 8);
    EXPECT_EQ(d.nodes[7].preview, QStringLiteral("(EVENT) Kovo Monitor Event: slow. Event sequence: 3"));
    // Only the include's 3 microseconds are deducted from the 40. The write spans 10 microseconds
    // between its records but counts as 0.
    EXPECT_EQ(d.only(KCTNode::kStartup).exclusive, 40 - 3);
}

TEST(KCTTreeBuilderTest, StrayClosingRecordsLeaveTheRootAlone)
{
    DumpWriter w;
    // Nothing but the root is open for these four records. They must be ignored, because closing
    // the root here would leave later nodes without a parent.
    w.rec(TIME_FUNCTION_RETURN).ts(1, 0).ptr(Ptr()).integer(1).end();
    w.rec(TIME_INCLUDE_RETURN).ptr(Ptr()).end();
    w.rec(TIME_SAPI_WRITE_END).ptr(Ptr()).end();
    w.rec(TIME_SHUTDOWN).ptr(Ptr()).end();
    // A function return while an include is open closes the include.
    const Ptr inc = w.rec(TIME_INCLUDE_CALL).ptr(w.text("/x.php")).end();
    w.rec(TIME_FUNCTION_RETURN).ptr(inc).integer(2).end();
    const Recording d = build(w);
    // Only the include appears between the two root writes, and it counts as the root's single
    // child.
    EXPECT_EQ(shapes(d), (QList<Shape>{{KCTNode::kRoot, 0, 0}, {KCTNode::kInclude, 1, 0}, {KCTNode::kRoot, 0, 1}}));
}

TEST(KCTTreeBuilderTest, ValueRendering)
{
    struct Case
    {
        const char* what;
        // Gets the writer as well as the record, since class names and resource types are stored
        // through the writer and only pointed to from the value.
        std::function<void(DumpWriter&, DumpWriter::Rec&)> value;
        QString text;
    };
    // Doubles keep ten significant digits, so 3.14159265358979 becomes 3.141592654. Control
    // characters without a short escape turn into three octal digits, as in \033, while byte 0x7f
    // and UTF-8 text pass unchanged. A cut string is prefixed with its full length, here 5000,
    // though only 100 characters are present.
    const Case cases[] = {
        {"null", [](DumpWriter&, DumpWriter::Rec& r) { r.null(); }, "null"},
        {"false", [](DumpWriter&, DumpWriter::Rec& r) { r.boolean(false); }, "false"},
        {"true", [](DumpWriter&, DumpWriter::Rec& r) { r.boolean(true); }, "true"},
        {"integer", [](DumpWriter&, DumpWriter::Rec& r) { r.integer(-42); }, "-42"},
        {"double", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(0.1); }, "0.1"},
        {"large double", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(1e20); }, "1e+20"},
        {"small double", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(0.00001234); }, "1.234e-05"},
        {"long double", [](DumpWriter&, DumpWriter::Rec& r) { r.dbl(3.14159265358979); }, "3.141592654"},
        {"escapes", [](DumpWriter&, DumpWriter::Rec& r) { r.str(QByteArray("a\0b\x1b\t\r\x7f", 7)); },
         "\"a\\000b\\033\\t\\r\x7f\""},
        {"utf-8", [](DumpWriter&, DumpWriter::Rec& r) { r.str("gr\xc3\xbc\xc3\x9f"); }, QString::fromUtf8("\"gr\xc3\xbc\xc3\x9f\"")},
        {"empty string", [](DumpWriter&, DumpWriter::Rec& r) { r.str(""); }, "\"\""},
        {"cut string", [](DumpWriter&, DumpWriter::Rec& r) { r.cutStr(5000, QByteArray(93, 'x') + "**CUT**"); },
         "string(5000) \"" + QString(93, 'x') + "**CUT**\""},
        {"array not recorded", [](DumpWriter&, DumpWriter::Rec& r) { r.array(-1); }, "array(...)"},
        {"empty array", [](DumpWriter&, DumpWriter::Rec& r) { r.array(0); }, "array()"},
        {"unrecorded array of three", [](DumpWriter&, DumpWriter::Rec& r) { r.array(-3); }, "array()"},
        {"array", [](DumpWriter&, DumpWriter::Rec& r) { r.array(2).integer(0).str("a").str("k").array(1).integer(0).null(); },
         "array(0 => \"a\", \"k\" => array(0 => null))"},
        {"object without class", [](DumpWriter&, DumpWriter::Rec& r) { r.object(DumpWriter::Ptr(), 7); }, "object(Unknown#7)"},
        {"object whose class has no name",
         [](DumpWriter& w, DumpWriter::Rec& r) { r.object(w.classEntry(QByteArray()), 1); }, "object(#1)"},
        {"resource", [](DumpWriter& w, DumpWriter::Rec& r) { r.resource(w.text("stream"), 12); }, "resource(stream#12)"},
        {"resource without type", [](DumpWriter&, DumpWriter::Rec& r) { r.resource(DumpWriter::Ptr(), 5); },
         "resource(Unknown#5)"},
        {"undefined", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(0); }, "type(0)"},
        {"reference", [](DumpWriter&, DumpWriter::Rec& r) { r.tag(10); }, "type(10)"},
    };
    for (const Case& c : cases) {
        DumpWriter w;
        // The argument count is 1, so the argument text consists of the rendered value alone. The
        // record is left open for the case to append that value.
        auto call = w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(1);
        c.value(w, call);
        call.end();
        const Recording d = build(w);
        EXPECT_EQ(d.only(KCTNode::kFunctionCall).args, c.text) << c.what;
    }
}

TEST(KCTTreeBuilderTest, DamagedDumpsAreRefused)
{
    struct Case
    {
        const char* what;
        // Writes one damaged dump. The loop supplies a fresh writer for each case, so the damage
        // never carries over.
        std::function<void(DumpWriter&)> write;
    };
    // The first two cases leave the records whole and shorten the announced area with setLen(). A
    // bare exit record takes 4 bytes, so a length of 6 leaves 2 bytes where the next record word
    // would need 4. The others put the damage into the record contents or the pointers.
    const Case cases[] = {
        {"record area ends inside a record word", [](DumpWriter& w) { w.rec(TIME_SCRIPT_EXIT).end(); w.setLen(6); }},
        {"record runs past the area", [](DumpWriter& w) { w.rec(TIME_SCRIPT_EXIT).i64(0).end(); w.setLen(8); }},
        {"record shorter than its timestamp",
         [](DumpWriter& w) { w.rec(TIME_SCRIPT_EXIT | 0x20).u32(0).end(); }},
        {"pointer outside the dump",
         [](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(DumpWriter::Ptr::raw(0x10)).end(); }},
        {"pointer past the end",
         [](DumpWriter& w) { w.rec(TIME_INCLUDE_CALL).ptr(DumpWriter::Ptr::raw(w.base() + 100000)).end(); }},
        {"text not terminated in the dump",
         [](DumpWriter& w) {
             // The event record takes 4 + 8 + 4 = 16 bytes and the word of the next record 4 more,
             // so offset 20 is that record's payload. It holds four letters A and then the dump
             // ends, without a zero byte.
             w.rec(TIME_USER_EVENT).ptr(DumpWriter::Ptr::raw(w.base() + 20)).i32(1).end();
             w.rec(TIME_SCRIPT_EXIT).u32(0x41414141).end();
         }},
        {"value cut", [](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(1).u8(KCTDump::TagLong).i32(0).end(); }},
        {"string longer than its record",
         [](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(1).u8(KCTDump::TagString).i32(1 << 30).end(); }},
        {"array count far beyond its record",
         [](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(1).array(0x7fffffff).end(); }},
        {"arrays nested without end",
         [](DumpWriter& w) {
             // Each array announces one element with key 0, whose value is the next array. The
             // innermost has a key but no value, and 5000 levels must end in an exception rather
             // than exhaust the stack.
             auto r = w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(1);
             for (int i = 0; i < 5000; ++i)
                 r.array(1).integer(0);
             r.end();
         }},
        {"error message not terminated", [](DumpWriter& w) { w.rec(TIME_SCRIPT_ERROR).i32(2).bytes("boom").end(); }},
        {"startup cut inside a pointer", [](DumpWriter& w) { w.rec(TIME_STARTUP).ptr(DumpWriter::Ptr()).i32(0).end(); }},
        {"write without its length field", [](DumpWriter& w) { w.rec(TIME_SAPI_WRITE_START).u8(1).end(); }},
        {"header without its operation byte", [](DumpWriter& w) { w.rec(TIME_SAPI_HEADER).end(); }},
        {"function entry cut by the end of the dump",
         [](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(DumpWriter::Ptr::raw(w.base() + 4)).end(); }},
    };
    for (const Case& c : cases) {
        DumpWriter w;
        c.write(w);
        const QByteArray bytes = w.bytes();
        // The loaded area is exactly what the header announces.
        kovo_monitor_dump_header h;
        // Copying the header gives a properly aligned object, which a cast into the byte array
        // would not guarantee.
        std::memcpy(&h, bytes.constData(), sizeof h);
        // The record area begins after the 48 header bytes. It is cut to the announced length, so
        // a case that called setLen() also shortens what the builder is given.
        const QByteArray area = bytes.mid(48, int(h.len + h.additional_data_len));
        RecordingDumper dumper;
        KCTTreeBuilder builder;
        try {
            builder.buildTree(&h, reinterpret_cast<const unsigned char*>(area.constData()), dumper);
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const KException& e) {
            // The wording is part of the check: another KException, for instance from the writer,
            // would not count as a refusal of the dump.
            EXPECT_NE(std::string(e.what()).find("Trace dump is damaged at record offset"), std::string::npos)
                << c.what << ": " << e.what();
        }
        // Nodes may already have reached the dumper when the damage is found. The metadata must
        // not, since a completed tree is what gets it.
        EXPECT_TRUE(dumper.metadataWrites.isEmpty()) << c.what;
    }
}

TEST(KCTTreeBuilderTest, RecordKindsByTable)
{
    // Covers all 32 values that the low five bits of a record word can hold, including those
    // without a known kind.
    for (unsigned type = 0; type < 32; ++type) {
        const bool start = type == 0 || type == 2 || type == 3 || type == 6 || type == 9;
        const bool exit = type == 1 || type == 4 || type == 5 || type == 7 || type == 8 || type == 10;
        // Bits 5 to 7 are all set and 12 is placed above them, so type 2 becomes 0xCE2. Both
        // functions have to mask out the type, since comparing the whole word would match nothing.
        const uint32_t word = type | 0xE0u | (12u << 8);
        EXPECT_EQ(KCTTreeBuilder::isStartPoint(word), start) << type;
        EXPECT_EQ(KCTTreeBuilder::isExitPoint(word), exit) << type;
    }
}

TEST(KCTTreeBuilderTest, IdsContinueAcrossTrees)
{
    DumpWriter w;
    const Ptr c = w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).end();
    w.rec(TIME_FUNCTION_RETURN).ptr(c).end();
    const Recording one = build(w);
    const Recording two = build(w);
    // Root and call of each tree: one process-wide sequence.
    EXPECT_EQ(one.nodes[1].id, one.nodes[0].id + 1);
    // Each tree writes three nodes, root, call and root again, but uses only two ids. The second
    // tree therefore starts right after the call of the first.
    EXPECT_EQ(two.nodes[0].id, one.nodes[1].id + 1);
    EXPECT_EQ(two.nodes[1].id, two.nodes[0].id + 1);
}
} // namespace
