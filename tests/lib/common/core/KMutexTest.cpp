/*
 * Checks a recursive mutex from three sides: its lock count as another thread meets it, the text
 * given for error codes, and its destructor while the lock is held. That last case runs in a
 * forked child, whose exit code and error output are then examined.
 */
#include "ForkedChild.h"
#include "KMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <new>

TEST(KMutex, IsRecursiveAndFreeAfterAsManyUnlocks)
{
    KMutex mutex;
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    // Two locks and one unlock leave one hold, so this thread has to wait. The future's destructor
    // also waits for it, so the last unlock must come before the test returns.
    auto other = std::async(std::launch::async, [&]() {
        std::lock_guard<KMutex> guard(mutex);
        return true;
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "another thread got the mutex while it was still held once";
    mutex.unlock();
    EXPECT_TRUE(other.get());
}

TEST(KMutex, ErrorNamesAndText)
{
    const std::pair<int, const char*> cases[] = {{1, "EPERM"},  {11, "EAGAIN"}, {12, "ENOMEM"}, {16, "EBUSY"},
                                                 {22, "EINVAL"}, {35, "EDEADLK"}, {99, "99"},    {0, "0"}};
    for (const auto& c : cases)
        EXPECT_EQ(KMutex::getErrorStr(c.first), QString::fromLatin1(c.second)) << c.first;
    EXPECT_EQ(KMutex().toString(), QStringLiteral("instance of KMutex"));
}

TEST(KMutex, DestroyingAHeldMutexLogsInsteadOfThrowing)
{
    for (const bool ignore : {false, true}) {
        const ForkedChild::Result result = ForkedChild::run([&]() {
            KMutex::setIgnoreErrorsInDtor(ignore);
            // Raw storage lets the destructor be called by hand; an ordinary local would be
            // destroyed a second time at the end of the scope.
            alignas(KMutex) unsigned char storage[sizeof(KMutex)];
            KMutex* mutex = new (storage) KMutex;
            mutex->lock();
            mutex->~KMutex();
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << "the destructor must not end the process";
        if (ignore)
            EXPECT_EQ(result.err, QByteArray());
        else
            EXPECT_TRUE(result.err.endsWith(" ERROR] pthread_mutex_destroy() failed: EBUSY \n")) << result.err.constData();
    }
}
