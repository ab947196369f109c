/*
 * Checks the text KDebug writes, byte for byte, against patterns in which %T and %M stand for time
 * stamps that are read back and bounded in time. A test on a named stream writes its lines, lets
 * each go out when its KDebug object is flushed or destroyed, and then compares the whole file. A
 * line that should have been dropped therefore fails a test just as a missing one does. Standard
 * output and standard error are checked apart, by capturing their descriptors. Switches set
 * through static KDebug calls outlast a test, so they have to be put back.
 */
#include "FdCapture.h"
#include "KDebug.h"
#include "KPrintable.h"
#include "LogText.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <pthread.h>
#include <unistd.h>

namespace
{
class Named : public KPrintable
{
public:
    QString toString() const override { return QStringLiteral("named thing"); }
};

/// A stream named "x" writing into a fresh file; unregistered afterwards.
class KDebugLine : public LogFileTest
{
protected:
    // A failed assertion in openStream is fatal inside SetUp, so gtest then skips the test body.
    void SetUp() override { openStream("x"); }
    void TearDown() override
    {
        // The stream goes first, then the two header switches. They are reset here and not only in
        // the test that sets them, so that a test ended early by an assertion does not change the
        // headers of the next one.
        LogFileTest::TearDown();
        KDebug::setTimestampWithMilliseconds(false);
        KDebug::setPrintProcessIdAndThreadId(false);
    }
};
} // namespace

TEST_F(KDebugLine, EveryItemKindHasItsText)
{
    // The items field holds the bytes expected after the header; nearly every streamed item brings
    // its own trailing space.
    struct Case
    {
        const char* name;
        std::function<void(KDebug&)> stream;
        QByteArray items;
    };
    int local = 0;
    const void* address = &local;
    // The address is known only at run time, so both spellings are worked out here: decimal for
    // normal mode, "0x" and hex digits for hex mode.
    const QByteArray decimalAddress = QByteArray::number(quint64(quintptr(address)));
    const QByteArray hexAddress = "0x" + QByteArray::number(quint64(quintptr(address)), 16);
    // Floating values keep six significant digits: 3.14159265 gives 3.14159 and 0.0001234567 gives
    // 0.000123457. Text is written as Latin-1, so the UTF-8 pair C3 A9 comes out as the single
    // byte E9.
    const Case cases[] = {
        {"bools", [](KDebug& d) { d << true << false; }, "true false "},
        {"signed", [](KDebug& d) { d << -7 << long(-8) << (long long)-9000000000LL << short(-3); }, "-7 -8 -9000000000 -3 "},
        {"unsigned", [](KDebug& d) { d << (unsigned short)65535 << 4294967295U << 18446744073709551615UL; },
         "65535 4294967295 18446744073709551615 "},
        {"floating", [](KDebug& d) { d << 1.5f << 3.14159265 << 1e20 << 0.0001234567; },
         "1.5 3.14159 1e+20 0.000123457 "},
        {"strings", [](KDebug& d) { d << "abc" << static_cast<const char*>(nullptr) << QString::fromUtf8("caf\xC3\xA9"); },
         "abc (null) caf\xE9 "},
        {"bytes and chars", [](KDebug& d) { d << QByteArray("raw") << 'c' << QChar(0xE9) << QLatin1String("lat"); },
         "raw c \xE9 lat "},
        {"pointer", [&](KDebug& d) { d << address; }, decimalAddress + " "},
        {"lists", [](KDebug& d) { d << "ids:" << QList<int>{1, 2, 3} << QStringList{"a", "b"} << QList<int>{}; },
         "ids: (1, 2, 3) (a, b) () "},
        {"printable", [](KDebug& d) { d << Named(); }, "named thing "},
        {"formatted", [](KDebug& d) { d.appendf("%s=%05d", "n", 42); }, "n=00042 "},
    };
    QByteArray pattern;
    for (const Case& c : cases) {
        {
            // The inner scope destroys the line, which writes it with its newline before the next
            // case starts.
            KDebug line = KDebug::create(_log, KDebug::KERROR);
            c.stream(line);
        }
        pattern += "[x %T ERROR] " + c.items + "\n";
    }
    {
        KDebug line = KDebug::create(_log, KDebug::KERROR);
        // Hex mode holds from the call onwards: 10 stays decimal, 255 becomes 0xff, and 1.5 is not
        // affected.
        line << 10;
        line.setHexMode(true);
        line << 255 << 4096U << address << 1.5 << -1;
        // Negative values of every signed width keep their sign after the prefix.
        line << short(-26) << -26L << std::numeric_limits<long long>::min() << std::numeric_limits<int>::min();
    }
    pattern += "[x %T ERROR] 10 0xff 0x1000 " + hexAddress
        + " 1.5 0x-1 0x-1a 0x-1a 0x-8000000000000000 0x-80000000 \n";
    EXPECT_TRUE(logIs(pattern));
}

TEST_F(KDebugLine, LogSiteWritesHeaderItemsAndNewline)
{
    KLOG(_log, KDebug::KERROR) << "a" << 5 << true;
    kDebugError(_log) << "b";
    EXPECT_TRUE(logIs("[x %T ERROR] a 5 true \n[x %T ERROR] b \n"));
}

TEST_F(KDebugLine, LogSiteIsOneStatementUnderUnbracedIfAndElse)
{
    // Were the macro to expand to a bare "if", the "else" below would bind to that one and the
    // second line would be lost.
    for (const bool first : {true, false})
        if (first)
            KLOG(_log, KDebug::KERROR) << "if";
        else
            KLOG_EX(3, _log, KDebug::KERROR) << "else";
    EXPECT_TRUE(logIs("[x %T ERROR] if \n[x %T ERROR] 00003: else \n"));
}

TEST_F(KDebugLine, LevelsDecideWhatIsWritten)
{
    // A freshly registered stream starts at KERROR, the two standard ones at KWARNING.
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    EXPECT_EQ(KDebug::getDebugLevel(KDebug::STDERR), KDebug::KWARNING);
    EXPECT_EQ(KDebug::getDebugLevel(KDebug::STDOUT), KDebug::KWARNING);

    kDebugSystem(_log) << "sys";
    kDebugWarning(_log) << "dropped";
    KDebug::setDebugLevel(_log, KDebug::KDBG2);
    kDebug2(_log) << "dbg2";
    kDebug3(_log) << "dropped";
    // 6 is out of range and resets the level to KERROR; it neither keeps KDBG2 nor is cut to the
    // highest level.
    KDebug::setDebugLevel(_log, 6);
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    kDebugNotice(_log) << "dropped";
    // Raising the level again lets dbg1 through and makes the reset by -1 below visible.
    KDebug::setDebugLevel(_log, 3);
    kDebug1(_log) << "dbg1";
    KDebug::setDebugLevel(_log, -1);
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    // The level is also applied by create(), not just by the logging macros.
    KDebug::create(_log, KDebug::KWARNING) << "dropped";
    EXPECT_TRUE(logIs("[x %T SYSTEM] sys \n[x %T DBG2] dbg2 \n[x %T DBG1] dbg1 \n"));
}

TEST_F(KDebugLine, NewlineInStringStartsAnotherHeaderButNotInBytes)
{
    // The space that follows an item is written before the repeated header, hence "one\n [x". A
    // newline inside a QByteArray repeats no header.
    KLOG(_log, KDebug::KERROR) << "one\n" << "two";
    KLOG(_log, KDebug::KWARNING) << "dropped";
    KLOG(_log, KDebug::KERROR) << QStringLiteral("q\n") << QByteArray("b\n") << "c";
    EXPECT_TRUE(logIs("[x %T ERROR] one\n [x %T ERROR] two \n"
                      "[x %T ERROR] q\n [x %T ERROR] b\n c \n"));
}

TEST_F(KDebugLine, SpaceModeAndExplicitFlush)
{
    // Called on the result of KLOG, nospace() leaves the spaces in, and "a b " is expected.
    KLOG(_log, KDebug::KERROR).nospace() << "a" << "b";
    {
        KDebug line = KDebug::create(_log, KDebug::KERROR);
        line << "a";
        // "a" already has its space; "b" and "c" then run together, and space() puts one after
        // them before "d" arrives, which gives "a bc d ".
        line.nospace();
        line << "b" << "c";
        line.space();
        line << "d";
        // A flush ends the line, and what follows on the same object gets no new header.
        line.flush();
        line << "e";
    }
    EXPECT_TRUE(logIs("[x %T ERROR] a b \n"
                      "[x %T ERROR] a bc d \n"
                      "e \n"));
}

TEST_F(KDebugLine, MessageIdPrefixOncePerWrittenLine)
{
    // Ids are padded to five digits, 7 giving 00007; longer ones are written in full and -1 writes
    // none.
    KLOG_EX(7, _log, KDebug::KERROR) << "a" << "b";
    KLOG_EX(123456, _log, KDebug::KERROR) << "c";
    KLOG_EX(-1, _log, KDebug::KERROR) << "d";
    // An embedded newline repeats the header but not the id. After the flush further down it is
    // the other way round: the id comes again, the header does not.
    KLOG_EX(42, _log, KDebug::KERROR) << "one\n" << "two";
    KLOG_EX(9, _log, KDebug::KWARNING) << "dropped";
    {
        KDebug line = KDebug::create_ex(5, _log, KDebug::KERROR);
        line << "e";
        line.flush();
        line << "f";
    }
    EXPECT_TRUE(logIs("[x %T ERROR] 00007: a b \n"
                      "[x %T ERROR] 123456: c \n"
                      "[x %T ERROR] d \n"
                      "[x %T ERROR] 00042: one\n [x %T ERROR] two \n"
                      "[x %T ERROR] 00005: e \n"
                      "00005: f \n"));
}

TEST_F(KDebugLine, HeaderWithMillisecondsAndProcessAndThreadIds)
{
    KDebug::setTimestampWithMilliseconds(true);
    KLOG(_log, KDebug::KERROR) << "ms";
    // The first line was complete at the end of its statement, so switching back leaves its
    // milliseconds in place.
    KDebug::setTimestampWithMilliseconds(false);
    KDebug::setPrintProcessIdAndThreadId(true);
    EXPECT_TRUE(KDebug::getPrintProcessIdAndThreadId());
    KLOG(_log, KDebug::KERROR) << "ids";
    // The thread part is pthread_self() as a decimal number, not the thread id of the kernel.
    const QByteArray ids = "p" + QByteArray::number(qint64(getpid())) + "/t" + QByteArray::number(qint64(pthread_self()));
    EXPECT_TRUE(logIs("[x %M ERROR] ms \n[x %T " + ids + " ERROR] ids \n"));
}

TEST_F(KDebugLine, TextStopsAtZeroByte)
{
    // The length is given because the constructor would otherwise stop at the zero byte itself.
    // Everything after that byte is lost, even the later item, but the closing newline is still
    // written.
    KLOG(_log, KDebug::KERROR) << QByteArray("ab\0cd", 5) << "gone";
    EXPECT_TRUE(logIs("[x %T ERROR] ab\n"));
}

TEST_F(KDebugLine, CopiedLineWritesItsText)
{
    {
        KDebug line = KDebug::create(_log, KDebug::KERROR);
        line << "copied";
        // The copy takes over the header and the text gathered so far. The flush leaves nothing in
        // the first object, so two lines come out and not three.
        KDebug copy(line);
        line.flush();
    }
    EXPECT_TRUE(logIs("[x %T ERROR] copied \n[x %T ERROR] copied \n"));
}

TEST_F(KDebugLine, UnregisteredStreamSwallowsLinesAndDevNullSwallowsAll)
{
    KLOG(_log, KDebug::KERROR) << "before";
    // TearDown unregisters the same stream again, so a second call has to stay harmless.
    KDebug::unregisterStream(_log);
    KLOG(_log, KDebug::KERROR) << "after";
    KDebug::create(_log, KDebug::KSYSTEM) << "after";
    KLOG(KDebug::DEVNULL, KDebug::KSYSTEM) << "nothing";
    EXPECT_TRUE(KDebug::DEVNULL.isDevNull());
    EXPECT_TRUE(logIs("[x %T ERROR] before \n"));
}

TEST(KDebugStandardStreams, LinesCarryNoStreamNameAndCanBeMuted)
{
    const QDateTime from = QDateTime::currentDateTime();
    FdCapture err(2);
    KLOG(KDebug::STDERR, KDebug::KWARNING) << "warn";
    KLOG(KDebug::STDERR, KDebug::KNOTICE) << "dropped";
    // Muting stops plain lines, while a line with a message id still gets through.
    KDebug::disableStderrOut(true);
    KLOG(KDebug::STDERR, KDebug::KERROR) << "muted";
    KLOG_EX(3, KDebug::STDERR, KDebug::KERROR) << "with id";
    KDebug::disableStderrOut(false);
    // A default-constructed StreamId writes to standard error.
    KLOG(KDebug::StreamId(), KDebug::KERROR) << "default id";
    const QByteArray text = err.text();
    err.restore();
    EXPECT_TRUE(matchesLog(text, "[%T WARNING] warn \n[%T ERROR] 00003: with id \n[%T ERROR] default id \n", from,
                           QDateTime::currentDateTime()));

    FdCapture out(1);
    KLOG(KDebug::STDOUT, KDebug::KERROR) << "out";
    // Read and restore before checking: gtest reports failures on standard output, which would
    // otherwise go into the capture.
    const QByteArray outText = out.text();
    out.restore();
    EXPECT_TRUE(matchesLog(outText, "[%T ERROR] out \n", from, QDateTime::currentDateTime()));
}
