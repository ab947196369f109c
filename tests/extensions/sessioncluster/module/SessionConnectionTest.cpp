// The daemon connection's request tags: the C library generator's next
// number plus the process id, wrapping round instead of overflowing when
// the generator gives a number near its top.

#include "SessionConnection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

TEST(SessionConnection, RequestTagsWrapRoundNearTheGeneratorsTop)
{
    const long pid = long(::getpid());
    const long room = long(INT_MAX) - pid;
    // The draws before the first number that leaves no room for the pid.
    std::srand(1);
    long before = 0;
    const long limit = 50000000;
    while (before < limit && long(std::rand()) <= room)
        ++before;
    if (before == limit)
        GTEST_SKIP() << "no number near the top within the draws tried for pid " << pid;
    std::srand(1);
    for (long i = 0; i < before; ++i)
        std::rand();
    const int drawn = std::rand();
    std::srand(1);
    for (long i = 0; i < before; ++i)
        std::rand();
    EXPECT_EQ(requestTag(), qint32(quint32(drawn) + quint32(pid)));
}
