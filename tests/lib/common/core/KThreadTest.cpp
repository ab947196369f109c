/*
 * Runs real threads through KThread and checks the registry behind its stack traces: a started
 * thread stays listed until it is joined or its object is destroyed, and a start that fails leaves
 * the listing as it was. The helper threads store their pthread id and then raise an atomic flag;
 * a test that reads what a helper stored waits for that flag first. Traces asked for with true
 * cover other threads too, those asked for with false the calling thread alone.
 */
#include "KThread.h"
#include "KException.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

/// Waits on a flag; keeps its own stop flag as derived threads do.
class WaitingThread : public KThread
{
public:
    void run() override
    {
        _id = quint64(pthread_self());
        try {
            // Both calls answer for the calling thread, so they have to run in here and not in the
            // test's body.
            _entry = getCurrentThreadEntry();
            _trace = getStackTrace(false);
        } catch (KException& e) {
            // Keeping the message instead of letting the exception leave run() turns it into a
            // readable mismatch of _trace.
            _trace = QString::fromLatin1(e.what());
        }
        // Raised last: _entry and _trace are plain members, and this atomic store is what makes
        // them readable to a test that has seen the flag.
        _started = true;
        while (!_stop)
            usleep(1000);
    }
    std::atomic<bool> _stop{false};
    std::atomic<bool> _started{false};
    std::atomic<quint64> _id{0};
    KThreadEntryPrivate _entry;
    QString _trace;
};

class BlockingThread : public KThread
{
public:
    void run() override
    {
        _id = quint64(pthread_self());
        _started = true;
        // pause() returns after a handled signal, hence the loop; only cancellation ends this
        // thread.
        for (;;)
            pause(); // a cancellation point
    }
    std::atomic<bool> _started{false};
    std::atomic<quint64> _id{0};
};

quint64 self()
{
    return quint64(pthread_self());
}

bool registered(quint64 id)
{
    return KThread::getStackTrace(true).contains(QStringLiteral("Event Backtrace for thread%1").arg(id));
}

void waitFor(const std::atomic<bool>& flag)
{
    TestWait::waitUntil([&] { return flag.load(); }, 5000, 1);
}

} // namespace

TEST(KThread, StartedThreadIsRegisteredUntilJoined)
{
    WaitingThread thread;
    thread.start();
    waitFor(thread._started);
    // waitFor() hands back no result, so the flag itself is asserted before the plain members are
    // read.
    ASSERT_TRUE(thread._started);
    EXPECT_EQ(thread._entry.thread, &thread);
    EXPECT_TRUE(thread._entry.trace.isEmpty());
    EXPECT_EQ(thread._trace,
              QStringLiteral("\nEvent Backtrace for thread%1- CURRENT THREAD\n-----------------------------------\n"
                             "No events\n\n")
                  .arg(thread._id));

    EXPECT_TRUE(registered(thread._id));
    // The mark belongs to whoever asks: the same thread carried it in the trace it took itself.
    EXPECT_FALSE(KThread::getStackTrace(true).contains(QStringLiteral("%1- CURRENT THREAD").arg(thread._id)));
    // Has to come before join(), since run() loops until it sees this.
    thread._stop = true;
    thread.join();
    EXPECT_FALSE(registered(thread._id));
    thread.join(); // nothing left to do
    EXPECT_THROW(thread.start(), KException);
}

TEST(KThread, JoinWithoutStartAndUnregisteredThreads)
{
    KThread never;
    never.join();
    never.join();

    const std::string expected =
        QStringLiteral("Thread %1 was not registered. Please call the developers").arg(self()).toStdString();
    try {
        KThread::getCurrentThreadEntry();
        FAIL() << "no exception";
    } catch (KException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(KThread::getStackTrace(false), QString());

    // An entry made this way has no KThread object behind it, hence the null thread pointer.
    KThread::registerExternalThread(self());
    EXPECT_EQ(KThread::getCurrentThreadEntry().thread, nullptr);
    EXPECT_EQ(KThread::getStackTrace(false),
              QStringLiteral("\nEvent Backtrace for thread%1- CURRENT THREAD\n-----------------------------------\n"
                             "No events\n\n")
                  .arg(self()));
}

TEST(KThread, DestroyingARunningThreadCancelsAndUnregistersIt)
{
    auto thread = std::make_unique<BlockingThread>();
    thread->start();
    waitFor(thread->_started);
    // Copied out because the object is gone after reset().
    const quint64 id = thread->_id;
    EXPECT_TRUE(registered(id));
    thread.reset();
    EXPECT_FALSE(registered(id));
}

TEST(KThread, CreationFailureThrowsAndRegistersNothing)
{
    // Run in a child whose address space is too small for another stack.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child answers by exit status: 0 when the failure was reported properly, 2 when message
    // or registry was wrong, 3 when no start failed.
    if (child == 0) {
        // Leave almost no room in the address space, so no stack can be mapped.
        long pages = 0;
        if (FILE* statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            fclose(statm);
        }
        struct rlimit limit;
        // Current size plus 2 MiB: 10000 pages of 4096 bytes give a limit of 43057152 bytes.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &limit);
        // Stacks cached from earlier threads are used up first.
        std::vector<std::unique_ptr<BlockingThread>> threads;
        for (int i = 0; i < 1000; ++i) {
            // Taken anew each round, as every successful start changes the listing.
            const QString before = KThread::getStackTrace(true);
            threads.push_back(std::make_unique<BlockingThread>());
            try {
                threads.back()->start();
            } catch (KException& e) {
                const QString what = QString::fromLatin1(e.what());
                // The prefix has 25 characters, so a longer text names a reason as well.
                const bool ok = what.startsWith(QStringLiteral("pthread_create() failed: ")) && what.size() > 25 &&
                                KThread::getStackTrace(true) == before;
                // _exit() skips destructors and exit handlers, which belong to the parent's test
                // run.
                _exit(ok ? 0 : 2);
            }
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
