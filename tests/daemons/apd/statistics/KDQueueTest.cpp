/*
 * Checks a queue whose takeAll waits up to the given milliseconds for something to arrive and then
 * hands over the whole content in the order of the pushes. The tests go from a wait that runs out,
 * over a push that cuts one short, to a producer and a consumer running at once.
 */
#include "KDQueue.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <thread>

namespace {

TEST(KDQueueTest, TakeAllOnAnEmptyQueueReturnsNothingAfterTheWait)
{
    KDQueue<QByteArray> queue;
    QList<QByteArray> batch;
    QElapsedTimer timer;
    timer.start();
    queue.takeAll(batch, 1000);
    EXPECT_TRUE(batch.isEmpty());
    // Ten milliseconds are allowed for a timed wait that ends slightly early.
    EXPECT_GE(timer.elapsed(), 990);
}

TEST(KDQueueTest, PushDuringTheWaitEndsItWithThatElement)
{
    KDQueue<QByteArray> queue;
    QList<QByteArray> batch;
    std::thread producer([&queue]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.push("one");
    });
    QElapsedTimer timer;
    timer.start();
    queue.takeAll(batch, 60000);
    producer.join();
    EXPECT_EQ(batch, QList<QByteArray>({"one"}));
    // Far below the limit of 60 seconds, yet wide enough for a slow machine: only a wait that the
    // push did not end fails here.
    EXPECT_LT(timer.elapsed(), 30000);
}

TEST(KDQueueTest, EveryPushBeforeATakeComesInOneBatchOldestFirst)
{
    KDQueue<QByteArray> queue;
    queue.push("a");
    queue.push("b");
    queue.push("c");
    QList<QByteArray> batch;
    queue.takeAll(batch, 1000);
    EXPECT_EQ(batch, QList<QByteArray>({"a", "b", "c"}));
    QList<QByteArray> second;
    queue.takeAll(second, 10);
    EXPECT_TRUE(second.isEmpty());
}

TEST(KDQueueTest, ProducerAndConsumerThreadsLoseNothing)
{
    KDQueue<QByteArray> queue;
    const int count = 20000;
    std::thread producer([&queue]() {
        for (int i = 0; i < count; ++i)
            queue.push(QByteArray::number(i));
    });
    QList<QByteArray> all;
    while (all.size() < count) {
        QList<QByteArray> batch;
        queue.takeAll(batch, 1000);
        // An empty batch means a full second without an element while some were still due.
        ASSERT_FALSE(batch.isEmpty());
        all.append(batch);
    }
    producer.join();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(all[i], QByteArray::number(i));
}

} // namespace
