/*
 * Crashes child processes on purpose and checks what the crash handler writes and how the process
 * ends. In most tests the parent forks a child, which registers a log stream on a file in the
 * test's temporary directory, installs the handler and then faults. The parent waits for it, then
 * judges the wait status and the lines of the file. Checks are made in the parent, since a failure
 * noted in the child would be lost with it. The child has to register its stream before the
 * handler that writes to it.
 */
#include "KCrashHandler.h"
#include "TestWait.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Keeps the compiler from turning the recursion into a loop.
int __attribute__((noinline)) recurse(int depth, volatile int* target)
{
    volatile int local = depth;
    if (depth == 0) {
        *target = 1;
        return local;
    }
    // The addition comes after the inner call returns, so each level must keep its own stack
    // frame; a call in tail position could reuse the caller's.
    return recurse(depth - 1, target) + local;
}

// A page that may not be touched: storing to it is a real segmentation fault,
// where a null store would be stopped first by the undefined-behaviour
// sanitizer of the sanitizer build.
volatile int* forbiddenPage()
{
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<volatile int*>(page);
}

void segfault()
{
    *forbiddenPage() = 1;
}

// Each test gets a temporary directory of its own, so log files of one test cannot be taken for
// those of another.
class KCrashHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString logPath(const char* name) const { return _dir.filePath(QLatin1String(name)); }

    // Forks a child that registers the stream "crash" (at NOTICE) on the file
    // and runs body; gives the child's wait status.
    int crashChild(const std::function<void(KDebug::StreamId)>& body)
    {
        // The child has its own copy of KDebug's state and signal handlers, so what it registers
        // does not reach the parent or the next test.
        _pid = ::fork();
        if (_pid == 0) {
            const KDebug::StreamId stream = KDebug::registerStream("crash", QFile::encodeName(logPath("crash.log")));
            // The last line of the report is at NOTICE and would be muted at the stream's default
            // level, ERROR.
            KDebug::setDebugLevel(stream, KDebug::KNOTICE);
            // A body that returns leads to _exit, which skips destructors: a normal return would
            // let the child delete the temporary directory and go on with the test run.
            body(stream);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(_pid, &status, 0);
        return status;
    }

    // Gives the lines without their newlines. The text ends in a newline, so the split leaves an
    // empty last piece, which is dropped. A file that is missing or empty gives an empty list.
    QList<QByteArray> logLines(const char* name = "crash.log") const
    {
        QFile f(logPath(name));
        f.open(QIODevice::ReadOnly);
        QList<QByteArray> lines = f.readAll().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // The part of a line after its "[name time LEVEL] " header.
    static QByteArray items(const QByteArray& line) { return line.mid(line.indexOf("] ") + 2); }

    QTemporaryDir _dir;
    // Kept after the wait, so a test can compare it with the pid in the report.
    pid_t _pid = -1;
};

TEST_F(KCrashHandlerTest, SegfaultWritesTheReportThenDiesByTheSignal)
{
    const int status = crashChild([](KDebug::StreamId stream) {
        KDebug::registerCrashHandler(stream);
        segfault();
    });
    // The process must end by the signal and not by an exit, so that whoever waits for it sees a
    // crash.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const QList<QByteArray> lines = logLines();
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(lines[0].startsWith("[crash "));
    EXPECT_TRUE(lines[0].contains(" ERROR] [ "));
    EXPECT_TRUE(lines[0].contains("KCrashHandler.cpp : "));
    EXPECT_TRUE(lines[0].endsWith(QByteArray("( sig_handler ) ] Got SIG 11 at pid ") + QByteArray::number(_pid) + " ! "))
        << lines[0].constData();
    EXPECT_TRUE(lines[1].endsWith("( sig_handler ) ] The stack trace follows: "));
    ASSERT_TRUE(lines[2].contains(" SYSTEM] Obtained ")) << lines[2].constData();
    // The second word is the count: "Obtained 7 stack frames" gives 7. Text that is no number
    // gives 0 and fails the next check.
    const int frames = items(lines[2]).split(' ').value(1).toInt();
    EXPECT_GT(frames, 2);
    EXPECT_LE(frames, 20);
    // Two error lines and the count come first, then one line for each frame, then the closing
    // notice: 7 frames make 11 lines.
    ASSERT_EQ(lines.size(), 3 + frames + 1);
    for (int i = 0; i < frames; ++i)
        EXPECT_TRUE(lines[3 + i].contains(" SYSTEM] ")) << lines[3 + i].constData();
    for (int i = 0; i < frames; ++i)
        EXPECT_TRUE(lines[3 + i].contains("[0x")) << "a frame shows its address: " << lines[3 + i].constData();
    EXPECT_TRUE(lines.last().contains(" NOTICE] "));
    EXPECT_TRUE(lines.last().endsWith("( sig_handler ) ] calling original crash handler... "));
}

TEST_F(KCrashHandlerTest, AbortIsReportedAndEndsTheProcess)
{
    const int status = crashChild([](KDebug::StreamId stream) {
        KDebug::registerCrashHandler(stream);
        std::abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const QList<QByteArray> lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].contains("] Got SIG 6 at pid "));
}

TEST_F(KCrashHandlerTest, DeepStackIsCutToTwentyFrames)
{
    const int status = crashChild([](KDebug::StreamId stream) {
        KDebug::registerCrashHandler(stream);
        // Depth 40 down to 0 makes 41 frames of this function alone, well over the limit of 20.
        recurse(40, forbiddenPage());
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    const QList<QByteArray> lines = logLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(items(lines[2]).startsWith("Obtained 20 stack frames"));
    EXPECT_EQ(lines.size(), 3 + 20 + 1);
}

TEST_F(KCrashHandlerTest, SecondRegistrationOnlyChangesTheStream)
{
    // The order of the registrations is the point: if the second one saved the handler in force
    // again, it would save the crash handler itself, and exit code 42 would not come.
    const int status = crashChild([this](KDebug::StreamId stream) {
        // A handler of the program's own, in force before the registration.
        std::signal(SIGSEGV, [](int) { ::_exit(42); });
        const KDebug::StreamId other = KDebug::registerStream("other", QFile::encodeName(logPath("other.log")));
        KDebug::registerCrashHandler(stream);
        KDebug::registerCrashHandler(other);
        segfault();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the handler in force before the first registration runs";
    // The report goes to the stream of the last registration alone.
    EXPECT_TRUE(logLines("crash.log").isEmpty());
    const QList<QByteArray> other = logLines("other.log");
    ASSERT_GE(other.size(), 3);
    EXPECT_TRUE(other[0].startsWith("[other "));
    EXPECT_TRUE(other[0].contains("Got SIG 11"));
    // "other" is at ERROR: the NOTICE line is muted.
    EXPECT_FALSE(other.last().contains("calling original crash handler"));
}

TEST_F(KCrashHandlerTest, APreviousSiginfoHandlerGetsTheSignalInformation)
{
    const int status = crashChild([](KDebug::StreamId stream) {
        // Installed the way sanitizers and runtimes install theirs.
        struct sigaction previous;
        sigemptyset(&previous.sa_mask);
        previous.sa_flags = SA_SIGINFO;
        // The two exit codes tell a handler called with the full information from one called
        // without it. raise() sends from the process itself, so the sender's pid must be its own.
        previous.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
            const bool whole = info && context && info->si_signo == signal && info->si_pid == ::getpid();
            ::_exit(whole ? 42 : 43);
        };
        ::sigaction(SIGABRT, &previous, nullptr);
        KDebug::registerCrashHandler(stream);
        ::raise(SIGABRT);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the previous handler got the signal's information and context";
    const QList<QByteArray> lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].contains("] Got SIG 6 at pid "));
}

TEST_F(KCrashHandlerTest, WaitsForADebuggerWhenAsked)
{
    // Forks by hand because crashChild waits for the child to end, and this child does not end by
    // itself.
    _pid = ::fork();
    if (_pid == 0) {
        const KDebug::StreamId stream = KDebug::registerStream("crash", QFile::encodeName(logPath("crash.log")));
        KDebug::setWaitForDebugger(true);
        KDebug::registerCrashHandler(stream);
        segfault();
        ::_exit(0);
    }
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            // The file is read while the child still writes to it; a half-written last line does
            // not match and is read again on the next try.
            const QList<QByteArray> lines = logLines();
            return !lines.isEmpty() && lines.last().endsWith("] Waiting for debugger... ");
        },
        5000, 10));
    int status = 0;
    // With WNOHANG a result of 0 means that the child exists and has not ended. SIGKILL, which
    // cannot be caught, then ends it, and the second wait collects it.
    EXPECT_EQ(::waitpid(_pid, &status, WNOHANG), 0) << "the process stays stopped";
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(KCrashHandlerTest, PrintTraceOnALiveProcess)
{
    const int status = crashChild([](KDebug::StreamId stream) {
        KDebug::setDebugLevel(stream, KDebug::KERROR);
        kPrintTrace(stream);
        kPrintTrace(KDebug::DEVNULL);
    });
    ASSERT_TRUE(WIFEXITED(status));
    const QList<QByteArray> lines = logLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(" SYSTEM] Obtained "));
    // The trace alone has no error lines before it: one line for the count and one for each frame.
    // The call on DEVNULL adds nothing to this file.
    EXPECT_EQ(lines.size(), 1 + items(lines[0]).split(' ').value(1).toInt());
}

} // namespace
