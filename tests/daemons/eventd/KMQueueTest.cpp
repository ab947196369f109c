#include "KMQueue.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <thread>

namespace
{
// Far longer than any wait below may take: reaching it means the wait was not ended.
const int LongWaitMs = 60000;
} // namespace

TEST(KMQueue, AWaitForACountEndsWhenTheCountIsQueuedAndTakesNothing)
{
    KMQueue<int> queue;
    QElapsedTimer timer;
    timer.start();
    std::thread producer([&queue] {
        for (int i = 0; i < 5; ++i)
            queue.push(i);
    });
    queue.waitForCount(5, LongWaitMs);
    producer.join();
    EXPECT_LT(timer.elapsed(), LongWaitMs / 2);
    EXPECT_EQ(queue.size(), 5);
    EXPECT_EQ(queue.drain(), QList<int>({0, 1, 2, 3, 4}));
}

TEST(KMQueue, AWaitForACountEndsAtAWakeOrAtItsTime)
{
    KMQueue<int> queue;
    QElapsedTimer timer;
    timer.start();
    std::thread waker([&queue] {
        queue.push(1); // fewer than the count: the wait goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.wake();
    });
    queue.waitForCount(500, LongWaitMs);
    waker.join();
    EXPECT_LT(timer.elapsed(), LongWaitMs / 2);
    EXPECT_EQ(queue.size(), 1);

    timer.restart();
    queue.waitForCount(500, 30);
    EXPECT_GE(timer.elapsed(), 25); // no count reached, no wake: the whole time
    EXPECT_EQ(queue.size(), 1);
}

TEST(KMQueue, AWakeWhileTheConsumerIsBusyEndsItsNextWait)
{
    // A stop asked for while the consumer processes a batch: its next wait,
    // of either kind, ends at once instead of at its time.
    KMQueue<int> queue;
    QElapsedTimer timer;
    queue.wake();
    timer.start();
    queue.waitForCount(500, LongWaitMs);
    EXPECT_LT(timer.elapsed(), LongWaitMs / 2);

    queue.wake();
    timer.restart();
    EXPECT_TRUE(queue.takeAll().isEmpty());
    EXPECT_LT(timer.elapsed(), 800); // the empty take waits a second when not woken

    // Each wake ends one wait: the next waits its time again.
    timer.restart();
    queue.waitForCount(500, 30);
    EXPECT_GE(timer.elapsed(), 25);
}
