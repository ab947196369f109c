/*
 * Checks that due() answers true at the first look, after reset() and once the interval has
 * passed, and false in between.
 */
#include "KCheckInterval.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(KCheckInterval, DueOnceAnIntervalFromTheLastDueAnswer)
{
    KCheckInterval wide(2000000);
    EXPECT_TRUE(wide.due()) << "the first look is always due";
    EXPECT_FALSE(wide.due());
    EXPECT_FALSE(wide.due());
    wide.reset();
    EXPECT_TRUE(wide.due());
    EXPECT_FALSE(wide.due());

    KCheckInterval narrow(50000);
    EXPECT_TRUE(narrow.due());
    usleep(60000);
    EXPECT_TRUE(narrow.due());
}
