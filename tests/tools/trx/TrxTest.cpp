/*
 * Runs the trx program as a child process on dumps built in memory and compares its exit code,
 * standard output and standard error with expected text. The dump tests compose bytes with
 * DumpWriter or sampleDump(), store them through write() in the fixture's temporary folder and
 * pass the resulting path to trx(). closing() computes the final summary from the header of those
 * same bytes, so the expectation follows the dump's sizes. Listings are compared whole, so a
 * changed space or line order in the tool's output fails here. The last test starts no process and
 * checks the libraries the program needs.
 */
#include "SampleDump.h"
#include "TestFiles.h"
#include "TestNeededLibraries.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
// Compared byte for byte, including the leading newline and the tabs. With -h it is the whole
// output; for a refused command line the "ERROR:" line follows it on standard output.
const char* const Help = "\nUse: trx [OPTIONS] input_file\nOptions:\n\t-o file\t\tOutput file\n\t-l\t\t\tOutput locations\n"
                         "\t-O\t\t\tOutput origins\n\t-i\t\t\tOutput only header\n\t-d <num>\tMax depth\n\t-h\t\t\tThis help\n";

struct Result
{
    // Stays apart from the 0 and 255 the tests expect, so a crash of trx cannot pass for a
    // refusal.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture for each test, so every test has its own folder, which
// QTemporaryDir removes with the fixture.
class TrxTest : public ::testing::Test
{
protected:
    QString write(const char* name, const QByteArray& bytes) const
    {
        return TestFiles::write(_dir.filePath(QString::fromLatin1(name)), bytes);
    }

    // The arguments go to the program without a shell, so empty ones and ones with spaces arrive
    // unchanged. QProcess collects both output channels while it waits, so a long listing cannot
    // block the child on a full pipe. The wait is limited to 120000 ms, two minutes.
    static Result trx(const QStringList& args)
    {
        QProcess process;
        process.start(QStringLiteral(TRX_PROGRAM), args);
        EXPECT_TRUE(process.waitForFinished(120000));
        Result run;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput().toStdString();
        run.err = process.readAllStandardError().toStdString();
        return run;
    }

    /// The closing summary of a dump's bytes.
    static std::string closing(const QByteArray& dump)
    {
        // Copied out instead of cast, since the byte array promises no alignment for the struct.
        // The dump must hold at least a whole header.
        kovo_monitor_dump_header h;
        std::memcpy(&h, dump.constData(), sizeof h);
        // With len 400 and additional_data_len 100 the second line reads "Dump stored in 400 + 100
        // = 500 bytes".
        return "Dump reason: " + std::to_string(reason(h)) + "\nDump stored in " + std::to_string(h.len) + " + " +
               std::to_string(h.additional_data_len) + " = " + std::to_string(h.len + h.additional_data_len) +
               " bytes\n";
    }

    /// A user function called twice, the second call ended by the exit record.
    static DumpWriter twoCalls()
    {
        DumpWriter w;
        const Ptr index = w.text("/app/index.php");
        const Ptr f = w.function("f", Ptr(), "/app/f.php", 3);
        w.rec(TIME_STARTUP).ptr(w.text("/b")).end();
        // The pointer to this record is kept because the return record refers to its call by it.
        // The i32 is the number of arguments and must match the values written after it: one
        // string here, none in the second call.
        const Ptr c1 = w.rec(TIME_FUNCTION_CALL).ts(1, 0).mem(100).ptr(f).loc(index, 4).i32(1).str("a\n\t\"\x01").end();
        w.rec(TIME_FUNCTION_RETURN).ts(1, 10).mem(150).ptr(c1).null().end();
        w.rec(TIME_FUNCTION_CALL).ts(1, 20).ptr(f).loc(index, 5).i32(0).end();
        // No return record names the second call, so its duration runs to this record: from 20 to
        // 50, listed as 30 us. The first call's runs from 0 to 10, listed as 10 us.
        w.setExitRecord(w.rec(TIME_SCRIPT_EXIT).ts(1, 50).mem(300).end());
        return w;
    }

    QTemporaryDir _dir;
};

TEST_F(TrxTest, ListsTheSampleDump)
{
    const QByteArray dump = sampleDump().bytes();
    const QString file = write("sample", dump);
    // Each nesting level adds four spaces. Memory is printed as before->after for calls and as a
    // single figure for events and the exit.
    const std::string listing = "REQUEST /shop?id=1 url /shop host shop.example [1000000 us] mem:1000->1200\n"
                                "    main(1, \"x\") -> \"ok\" [800 us] mem:1100->1500\n"
                                "        INCLUDE /app/lib.php [100 us] mem:1200->1300\n"
                                "        Cart::add(this=object(Cart#2)|3, 1.5) -> true [200 us] mem:1300->1250\n"
                                "        WRITE(5): \"hello\" [10 us]\n"
                                "        HEADER REPLACE \"Content-Type: text/html\"\n"
                                "        ERROR [8] Undefined variable: x [/app/index.php:12] mem:1400\n"
                                "        USER_EVENT(1): mem:1400\n"
                                "EXIT mem:1500\n";
    const Result plain = trx({file});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, listing + closing(dump));
    EXPECT_EQ(plain.err, "");

    // Locations, origins and a depth limit.
    const Result located = trx({QStringLiteral("-lO"), QStringLiteral("-d"), QStringLiteral("2"), file});
    // The request counts as the first level and main() as the second, so a depth of 2 drops the
    // six lines indented by eight spaces. EXIT stands at the outermost level and stays.
    EXPECT_EQ(located.out, "REQUEST /shop?id=1 url /shop host shop.example [1000000 us] mem:1000->1200\n"
                           "    main(1, \"x\") [/app/index.php:1] ORIGIN[/app/index.php:2] -> \"ok\" [800 us] "
                           "mem:1100->1500\n"
                           "EXIT mem:1500\n" +
                               closing(dump));

    // The listing into a file; the closing summary stays on standard output.
    const QString out = _dir.filePath(QStringLiteral("listing.txt"));
    const Result toFile = trx({QStringLiteral("--output=") + out, file});
    EXPECT_EQ(toFile.exitCode, 0);
    EXPECT_EQ(toFile.out, closing(dump));
    // trx() has waited for the process to end, so the file is complete when it is read back.
    EXPECT_EQ(TestFiles::read(out).toStdString(), listing);

    const Result info = trx({QStringLiteral("--info"), file});
    kovo_monitor_dump_header h;
    std::memcpy(&h, dump.constData(), sizeof h);
    // The two lengths are taken from the dump's header, so they need no change here when the
    // sample grows.
    EXPECT_EQ(info.out, "Dump /shop?id=1 " + std::to_string(h.len) + " " + std::to_string(h.additional_data_len) +
                            " 2\nURL: /shop\nHost: shop.example\n" + closing(dump));
}

TEST_F(TrxTest, OpenCallsOriginsEscapesAndLocations)
{
    const QByteArray dump = twoCalls().bytes();
    const QString file = write("two", dump);
    // A newline, a tab and a quote come out as two-character escapes, and the byte 0x01 as three
    // octal digits, \001. The backslashes are doubled here because the expectation is itself a C++
    // literal. The second call has no memory part, as its record sets none.
    EXPECT_EQ(trx({file}).out, "REQUEST /b\n"
                               "    f(\"a\\n\\t\\\"\\001\") -> null [10 us] mem:100->150\n"
                               "    f() [30 us]\n"
                               "EXIT mem:300\n" +
                                   closing(dump));
    // The two options are given apart here and joined as -lO for the sample dump; both forms must
    // work. The expected location joins the file given to function() with the line given to loc(),
    // 4 or 5, while the origin has the function's own line, 3.
    EXPECT_EQ(trx({QStringLiteral("-l"), QStringLiteral("-O"), file}).out,
              "REQUEST /b\n"
              "    f(\"a\\n\\t\\\"\\001\") [/app/f.php:4] ORIGIN[/app/f.php:3] -> null [10 us] mem:100->150\n"
              "    f() [/app/f.php:5] [30 us]\n"
              "EXIT mem:300\n" +
                  closing(dump));
}

TEST_F(TrxTest, ExceptionsCutValuesUnknownKindsAndTruncation)
{
    DumpWriter w;
    // Flag64Bit keeps the dump acceptable to the 64-bit tool, and FlagBufferFull brings the
    // truncation line at the end of the listing.
    w.setFlags(Flag64Bit | FlagBufferFull);
    w.setReason(1);
    // No startup record comes first, so there is no REQUEST line and these records are listed
    // without indentation.
    const Ptr inc = w.rec(TIME_INCLUDE_CALL).ptr(w.text("/inc.php")).end();
    w.rec(TIME_INCLUDE_EXCEPTION).ptr(inc).object(w.classEntry("E"), 1).end();
    const Ptr inc2 = w.rec(TIME_INCLUDE_CALL).ptr(w.text("/inc2.php")).end();
    // With no exception value in the record, the listing leaves out THROWS altogether and prints
    // just the include.
    w.rec(TIME_INCLUDE_EXCEPTION).ptr(inc2).end();
    // The cut string is listed with its announced length, 300, and the few bytes that were kept.
    // The count of -1 gives "array(...)".
    const Ptr g = w.rec(TIME_FUNCTION_CALL).ptr(w.function("g", Ptr(), QByteArray(), 0, 1)).i32(2).cutStr(300, "abc**CUT**").array(-1).end();
    w.rec(TIME_FUNCTION_EXCEPTION).ptr(g).str("boom").end();
    // The zero byte makes this a plain HEADER line, in contrast to the HEADER REPLACE of the
    // sample dump.
    w.rec(TIME_SAPI_HEADER).u8(0).bytes("X: y").end();
    w.rec(TIME_SAPI_SEND_HEADERS).end();
    w.rec(TIME_SAPI_FLUSH).end();
    // A kind that trx has no name for is listed by its number and does not stop the listing. The
    // flush record above is treated the same way and appears as ?(11).
    w.rec(20).end();
    const QByteArray dump = w.bytes();
    const Result run = trx({write("cut", dump)});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "INCLUDE /inc.php THROWS object(E#1)\n"
                       "INCLUDE /inc2.php\n"
                       "g(string(300) \"abc**CUT**\", array(...)) THROWS \"boom\"\n"
                       "HEADER \"X: y\"\n"
                       "SEND_HEADERS \n"
                       "?(11)\n"
                       "?(20)\n"
                       "Dump truncated due to buffer size limit!\n" +
                           closing(dump));

    // The summary needs a request startup first.
    EXPECT_EQ(trx({QStringLiteral("-i"), write("cut", dump)}).out, closing(dump));
}

TEST_F(TrxTest, RefusedDumpsAndCommandLines)
{
    const QByteArray good = sampleDump().bytes();
    // Overwrites as many bytes as it is given, so the dump keeps its length and differs from the
    // good one just at that place. For example, patched(3, QByteArray(1, 7)) sets the single byte
    // at offset 3 to 7.
    auto patched = [&](int offset, const QByteArray& bytes) {
        QByteArray copy = good;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    const int32_t api = 1;
    // The header of this dump is accepted, so the refusal has to come from reading the records.
    // The damaged one is the first, hence offset 0 in the message.
    DumpWriter pointerOutside;
    pointerOutside.rec(TIME_STARTUP).ptr(Ptr::raw(0x99)).end();

    // `what` labels a failure. `error` is the text after "ERROR: " on standard output, and `err`
    // is the complete standard error, so an empty one demands that nothing is written there.
    struct Case
    {
        const char* what;
        QByteArray dump;
        const char* error;
        const char* err;
    };
    const Case cases[] = {
        {"short file", good.left(20), "Not a kovo monitor dump!", ""},
        {"wrong magic", patched(0, "TRY"), "Not a kovo monitor dump!", ""},
        {"other byte order", patched(8, QByteArray(reinterpret_cast<const char*>(&api), 4)), "Wrong dump endianness!",
         "The dump is not the same endianness as the system (1)\n"},
        {"version 4", patched(3, QByteArray(1, 4)), "Wrong dump version!", "Expected version 5i or 6, dump is 4\n"},
        {"version 7", patched(3, QByteArray(1, 7)), "Wrong dump version!", "Expected version 5i or 6, dump is 7\n"},
        {"AIX", patched(4, QByteArray(1, char(0x52))), "Wrong dump OS!",
         "Loading this dump is not supported: dump is AIX, system is non-AIX\n"},
        {"32-bit", patched(4, QByteArray(1, char(0x02))), "Wrong dump bitsize!",
         "Loading this dump is not supported: dump is 32-bit, tool is 64-bit\n"},
        {"file shorter than announced", good.left(good.size() - 1), "Dump file is corrupted!", ""},
        {"record pointing outside", pointerOutside.bytes(), "Dump file is corrupted!",
         "Damaged record at offset 0: request text outside the dump\n"},
    };
    // The file name is reused for all cases, which works because trx() returns after the process
    // has ended.
    for (const Case& c : cases) {
        const Result run = trx({write("bad", c.dump)});
        EXPECT_EQ(run.exitCode, 255) << c.what;
        EXPECT_EQ(run.out, std::string("ERROR: ") + c.error + "\n") << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
    }

    const QString file = write("good", good);
    const Result noArgument = trx({});
    EXPECT_EQ(noArgument.exitCode, 255);
    EXPECT_EQ(noArgument.out, std::string(Help) + "ERROR: expected one argument!\n");
    // An unknown short option, an unknown long one, and an option whose value is absent.
    for (const QStringList& args : {QStringList{QStringLiteral("-x"), file}, QStringList{QStringLiteral("--bogus"), file},
                                    QStringList{QStringLiteral("-o")}}) {
        const Result run = trx(args);
        EXPECT_EQ(run.exitCode, 255) << args.join(' ').toStdString();
        EXPECT_EQ(run.out, std::string(Help) + "ERROR: unable to parse command line!\n");
        // Searches for a part of the message, so the rest of its wording may change. Arguments are
        // counted from 1.
        EXPECT_NE(run.err.find("Error in argument 1"), std::string::npos) << run.err;
    }
    // A depth is a count of levels in decimal digits: anything else is
    // refused, naming the value, before any file is read.
    for (const char* depth : {"x", "-3", "", "2x", " 2", "+2", "99999999999999999999999"}) {
        // strtol would take " 2" and "+2" and stop quietly at the "x" of "2x", so these values
        // demand a stricter check. The row of nines consists of digits alone but exceeds even a
        // 64-bit integer, so wrapping or clamping would fail here.
        const Result run = trx({QStringLiteral("-d"), QString::fromLatin1(depth), file});
        EXPECT_EQ(run.exitCode, 255) << depth;
        EXPECT_EQ(run.out, std::string(Help) + "ERROR: unable to parse command line!\n") << depth;
        EXPECT_EQ(run.err, std::string("The depth \"") + depth + "\" is not a number of levels (0 prints all)\n")
            << depth;
    }
    // Zero is a valid depth and means no limit, so it must not be refused with the values above.
    EXPECT_EQ(trx({QStringLiteral("--depth=0"), file}).exitCode, 0);
    const Result missing = trx({_dir.filePath(QStringLiteral("none"))});
    EXPECT_EQ(missing.exitCode, 255);
    // Failures to open a file come without the help text, unlike errors in the command line.
    EXPECT_EQ(missing.out, "ERROR: cannot open file!\n");
    const Result badOutput = trx({QStringLiteral("-o"), _dir.filePath(QStringLiteral("no/dir/out")), file});
    EXPECT_EQ(badOutput.exitCode, 255);
    EXPECT_EQ(badOutput.out, "ERROR: cannot open output file!\n");
    // Options end at the first argument that is not one, and at "--".
    const Result dashes = trx({QStringLiteral("--"), file, QStringLiteral("-x")});
    // The same "-x" was refused when it stood before the file. Here it is a second plain argument,
    // and the exit code shows that it is tolerated.
    EXPECT_EQ(dashes.exitCode, 0);
    const Result help = trx({QStringLiteral("-h"), file});
    EXPECT_EQ(help.exitCode, 0);
    // Help wins over the file given with it: nothing of the dump is listed.
    EXPECT_EQ(help.out, Help);
}

// trx links only the C and C++ runtimes (the sanitizer build adds its own).
TEST_F(TrxTest, LinksNothingOfTheSystem)
{
    QString error;
    const QStringList libraries = TestNeededLibraries::of(QStringLiteral(TRX_PROGRAM), error);
    // Stops the test, since the list means nothing after a failed read.
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Anchored at both ends, so "libcrypto.so.3" does not match through its "libc". The version
    // part may be absent or have several numbers, as in "libstdc++.so.6".
    const QRegularExpression runtime(QStringLiteral("^lib(c|m|stdc\\+\\+|gcc_s|asan|ubsan|pthread|dl)\\.so(\\.\\d+)*$"));
    // Without this check an empty list would pass, because the loop below would test nothing.
    EXPECT_FALSE(libraries.isEmpty());
    for (const QString& library : libraries)
        EXPECT_TRUE(runtime.match(library).hasMatch()) << library.toStdString();
}
} // namespace
