/*
 * Checks the subtraction of time values and the stopwatch built on it, which counts in
 * microseconds. Most steps pass made-up timestamps to start() and stop(), so nothing has to sleep;
 * only the last test reads the clock.
 */
#include "KTime.h"

#include <gtest/gtest.h>

namespace
{
TimeVal_t tv(long sec, long usec)
{
    TimeVal_t t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}
} // namespace

TEST(KTimeTest, DiffBorrowsAndCarriesAroundOneSecond)
{
    // Row one: 100000 - 900000 is -800000, so a second is borrowed, giving 1 s and 200000.
    struct Case
    {
        TimeVal_t start, end;
        long sec, usec;
    } cases[] = {
        {tv(10, 900000), tv(12, 100000), 1, 200000},
        {tv(1, 0), tv(3, 500000), 2, 500000},
        // A microsecond part of exactly one second stays as it is.
        {tv(0, -1000000), tv(0, 0), 0, 1000000},
        {tv(0, -1500000), tv(0, 0), 1, 500000},
    };
    for (const Case& c : cases) {
        TimeVal_t result = tv(99, 99); // overwritten, not added to
        KTIME_DIFF(c.start, c.end, result);
        EXPECT_EQ(result.tv_sec, c.sec);
        EXPECT_EQ(result.tv_usec, c.usec);
    }
    // diff() takes the end first, the reverse of KTIME_DIFF.
    EXPECT_EQ(KTime::toMilliseconds(KTime::diff(tv(12, 100000), tv(10, 900000))), 1200);
}

TEST(KTimeTest, StopwatchRunsOnlyWhenStarted)
{
    KTime watch;
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(watch.elapsed(), 0);
    EXPECT_FALSE(watch.isStarted());

    watch.start(tv(100, 0));
    EXPECT_TRUE(watch.isStarted());
    EXPECT_EQ(watch.stop(tv(101, 250)), 1000250);
    EXPECT_FALSE(watch.isStarted());
    // stop() clears the start, so stopping again yields 0 whatever time is given.
    EXPECT_EQ(watch.getStart().tv_sec, 0);
    EXPECT_EQ(watch.getStart().tv_usec, 0);
    EXPECT_EQ(watch.stop(tv(200, 0)), 0);

    watch.start(tv(100, 0));
    // An end before the start gives a negative count, not 0.
    EXPECT_EQ(watch.stop(tv(99, 0)), -1000000);
}

TEST(KTimeTest, ElapsedKeepsRunningAndCountsFromTheStart)
{
    TimeVal_t now;
    KTime::getTimestamp(now);
    TimeVal_t earlier = now;
    earlier.tv_usec -= 2500;
    // Borrows a second: 1000 - 2500 = -1500 becomes 998500.
    if (earlier.tv_usec < 0) {
        earlier.tv_usec += 1000000;
        --earlier.tv_sec;
    }
    KTime watch;
    watch.start(earlier);
    const qint64 elapsed = watch.elapsed();
    EXPECT_GE(elapsed, 2500);
    EXPECT_GE(watch.elapsedInMilli(), 2);
    EXPECT_TRUE(watch.isStarted());
    watch.reset();
    EXPECT_FALSE(watch.isStarted());
    EXPECT_EQ(watch.elapsed(), 0);
}
