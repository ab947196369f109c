// The stream registry is process-wide, so every case runs in its own forked
// child and this process never registers a stream.
#include "ForkedChild.h"
#include "KDebug.h"
#include "KException.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

// For use inside the child's lambda only: a failed check returns 1 from it, which the parent reads
// as result.exitCode, while the printed text reaches the parent through result.err and is shown by
// its EXPECT_EQ. The do/while makes the macro one statement, so it needs its own semicolon and can
// stand in an if/else branch.
#define CHILD_CHECK(condition)                                                                                       \
    do {                                                                                                             \
        if (!(condition)) {                                                                                          \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);                            \
            return 1;                                                                                                \
        }                                                                                                            \
    } while (false)

namespace
{
// Different values of n give different files in the same directory. The array is returned by
// value, so a constData() taken from the call is valid only until the end of that full expression.
QByteArray pathIn(const QTemporaryDir& dir, int n)
{
    return dir.filePath(QStringLiteral("s%1.log").arg(n)).toLocal8Bit();
}
} // namespace

TEST(KDebugRegistry, TableLimitThrowsItsText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ForkedChild::Result result = ForkedChild::run([&]() {
        std::set<int> ids;
        // The table's limit is 50 and a fresh process hands out ids from 2 up, which leaves 48
        // registrations, ids 2 to 49.
        for (int i = 0; i < 48; ++i)
            ids.insert(KDebug::registerStream("s", pathIn(dir, i).constData()).getId());
        // The set drops duplicates, so 48 members between 2 and 49 mean that each of those ids was
        // given exactly once.
        CHILD_CHECK(ids.size() == 48 && *ids.begin() == 2 && *ids.rbegin() == 49);
        try {
            KDebug::registerStream("over", pathIn(dir, 99).constData());
            // A negated string literal is false, so reaching this line fails the check and prints
            // the text.
            CHILD_CHECK(!"no exception at the limit");
        } catch (const KException& e) {
            CHILD_CHECK(QByteArray(e.what()) == "Maximum number of KDebug streams (50) exceeded");
        }
        // The limit has to be noticed before the file is opened: a refused registration leaves no
        // file behind.
        CHILD_CHECK(!QFileInfo::exists(QString::fromLocal8Bit(pathIn(dir, 99))));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
}

TEST(KDebugRegistry, UnregisteredSlotsAreReusedHighestFirst)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ForkedChild::Result result = ForkedChild::run([&]() {
        KDebug::StreamId ids[48];
        for (int i = 0; i < 48; ++i)
            ids[i] = KDebug::registerStream("s", pathIn(dir, i).constData());
        // In a fresh child ids[i] holds id i + 2, hence 3 + 2 = 5 here and 10 + 2 = 12 below.
        KDebug::unregisterStream(ids[3]);  // slot 5
        KDebug::unregisterStream(ids[10]); // slot 12
        // Unregistering a standard sink must free no slot. If it did, the third registration
        // further down would find room and not throw.
        KDebug::unregisterStream(KDebug::STDERR);
        KDebug::unregisterStream(KDebug::DEVNULL);
        CHILD_CHECK(KDebug::registerStream("a", pathIn(dir, 100).constData()).getId() == 12);
        CHILD_CHECK(KDebug::registerStream("b", pathIn(dir, 101).constData()).getId() == 5);
        bool threw = false;
        try {
            KDebug::registerStream("c", pathIn(dir, 102).constData());
        } catch (const KException&) {
            threw = true;
        }
        CHILD_CHECK(threw);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
}

TEST(KDebugRegistry, UnopenableFileGivesStandardErrorAndUsesUpItsSlot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ForkedChild::Result result = ForkedChild::run([&]() {
        CHILD_CHECK(KDebug::registerStream("a", pathIn(dir, 0).constData()).getId() == 2);
        const QByteArray missing = dir.filePath(QStringLiteral("no/such/dir.log")).toLocal8Bit();
        // The parent directory does not exist, so the open fails; the caller gets the standard
        // error sink, not an exception.
        CHILD_CHECK(KDebug::registerStream("b", missing.constData()) == KDebug::STDERR);
        // Id 3 went to the failed registration and is not handed out again, so the next stream
        // gets 4.
        CHILD_CHECK(KDebug::registerStream("c", pathIn(dir, 1).constData()).getId() == 4);
        // Counts the streams "a" and "c". The loop's ++registered runs only after a registration
        // has returned, so the one that throws is not counted.
        int registered = 2;
        try {
            for (int i = 2; i < 100; ++i, ++registered)
                KDebug::registerStream("d", pathIn(dir, i).constData());
        } catch (const KException&) {
        }
        // Slots 5 to 49 take 45 more streams: 2 + 45 = 47, one less than the 48 a fresh table
        // holds.
        CHILD_CHECK(registered == 47);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
}

TEST(KDebugRegistry, ADaemonsUnopenableLogFileIsSaidOnceOnStandardError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray missing = dir.filePath(QStringLiteral("no/such/dir/taskd.log")).toLocal8Bit();
    const ForkedChild::Result result = ForkedChild::run([&]() {
        // Two streams on the one file (a reload registers again): one line.
        CHILD_CHECK(KDebug::registerDaemonStream("a", missing.constData()) == KDebug::STDERR);
        CHILD_CHECK(KDebug::registerDaemonStream("b", missing.constData()) == KDebug::STDERR);
        CHILD_CHECK(KDebug::registerDaemonStream("c", pathIn(dir, 0).constData()).getId() >= 2);
        // A plain registration stays silent.
        CHILD_CHECK(KDebug::registerStream("d", dir.filePath(QStringLiteral("no/other.log")).toLocal8Bit()) ==
                    KDebug::STDERR);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    // The whole output is compared, so a second report for the same file, or any text from the
    // plain registration, fails the test.
    EXPECT_EQ(result.err,
              "Cannot open the log file " + missing + " (No such file or directory): its lines go to standard error\n");
}

TEST(KDebugRegistry, SymbolicLinkIsNotFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString link = dir.filePath(QStringLiteral("link.log"));
    // The link dangles: its target is never created here, so the target's existence afterwards
    // would show that the link was followed.
    ASSERT_TRUE(QFile::link(target, link));
    const ForkedChild::Result result = ForkedChild::run([&]() {
        CHILD_CHECK(KDebug::registerStream("l", link.toLocal8Bit().constData()) == KDebug::STDERR);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST(KDebugRegistry, EnvironmentRedirectsEveryRegistration)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char* stderrValue;
        const char* stdoutValue;
        int expectedId; // -2: a file stream
    };
    // Standard error wins when both variables are "1". Other values, such as "true", "yes" or "0",
    // redirect nothing and leave a file stream.
    const Case cases[] = {
        {"1", nullptr, 1}, {"1", "1", 1}, {nullptr, "1", 0}, {"true", nullptr, -2}, {"0", "yes", -2},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray path = pathIn(dir, n++);
        const ForkedChild::Result result = ForkedChild::run([&]() {
            // Set in the child, so that no case leaks into the next. The unsetenv matters too,
            // because the child inherits whatever environment the test was started with.
            c.stderrValue ? setenv("KOVO_LOG_STDERR", c.stderrValue, 1) : unsetenv("KOVO_LOG_STDERR");
            c.stdoutValue ? setenv("KOVO_LOG_STDOUT", c.stdoutValue, 1) : unsetenv("KOVO_LOG_STDOUT");
            const KDebug::StreamId id = KDebug::registerStream("r", path.constData());
            if (c.expectedId == -2) {
                CHILD_CHECK(id.getId() >= 2);
            } else {
                CHILD_CHECK(id.getId() == c.expectedId);
            }
            // Settings for the returned id change the standard sink.
            KDebug::setDebugLevel(id, KDebug::KDBG3);
            KLOG(id, KDebug::KDBG3) << "line";
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err.constData();
        // A redirected registration must not create its file. The counter has already moved on, so
        // a failure in the first case prints 1.
        EXPECT_EQ(QFileInfo::exists(QString::fromLocal8Bit(path)), c.expectedId == -2) << n;
        if (c.expectedId == 1) {
            // Only the end is compared, as the header before it carries the time.
            EXPECT_TRUE(result.err.endsWith(" DBG3] line \n")) << result.err.constData();
        }
        if (c.expectedId == 0) {
            EXPECT_TRUE(result.out.endsWith(" DBG3] line \n")) << result.out.constData();
        }
    }
}
