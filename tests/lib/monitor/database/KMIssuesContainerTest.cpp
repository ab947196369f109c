/*
 * Checks a bounded cache of issues: which entry drops out when an insert passes the bound, and how
 * entries are overwritten, edited through the returned pointer and removed. Keys are loaded in
 * ascending order, so key(0) is the least recently used when a test begins its lookups.
 */
#include "KMIssuesContainer.h"

#include <gtest/gtest.h>

namespace
{
QByteArray key(int i)
{
    // Zero-padding gives every key the same 32 bytes in length: key(12) is thirty zeros followed
    // by 12.
    return QByteArray::number(i).rightJustified(32, '0');
}

void fill(KMIssuesContainer& cache, int n)
{
    for (int i = 0; i < n; ++i)
        cache.insert(key(i), i, i + 100000, 0, KMIssue::EST_NEW);
}
} // namespace

TEST(KMIssuesContainerTest, TheLeastRecentlyUsedIssueGoesPastTheBound)
{
    KMIssuesContainer cache;
    fill(cache, KMIssuesContainer::MAX_ISSUES);
    // The literal keys below rely on this bound: key(5000) is the first one fill() did not insert.
    ASSERT_EQ(cache.size(), 5000);
    // Finding the oldest entry renews it: the second oldest goes instead.
    ASSERT_NE(cache.find(key(0)), nullptr);
    cache.insert(key(5000), 5000, 5000, 0, KMIssue::EST_NEW);
    EXPECT_EQ(cache.size(), 5000);
    EXPECT_NE(cache.find(key(0)), nullptr);
    EXPECT_EQ(cache.find(key(1)), nullptr);
    // This lookup renews key 2 as well, which leaves key 3 as the oldest.
    EXPECT_NE(cache.find(key(2)), nullptr);
    EXPECT_NE(cache.find(key(5000)), nullptr);

    // A miss changes no order: key 3 is now the oldest and goes next.
    EXPECT_EQ(cache.find("missing"), nullptr);
    cache.insert(key(5001), 5001, 5001, 0, KMIssue::EST_NEW);
    EXPECT_EQ(cache.find(key(3)), nullptr);
    EXPECT_NE(cache.find(key(4)), nullptr);
}

TEST(KMIssuesContainerTest, EntriesAreReplacedChangedAndRemovedInPlace)
{
    KMIssuesContainer cache;
    fill(cache, 3);
    cache.insert(key(0), 7, 8, 9, KMIssue::EST_CLOSED);
    EXPECT_EQ(cache.size(), 3);
    KMIssue* issue = cache.find(key(0));
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->getId(), 7);
    EXPECT_EQ(issue->getClusterIssueId(), 8);
    EXPECT_EQ(issue->getStatus(), KMIssue::EST_CLOSED);
    issue->setCount(issue->getCount() + 5);
    // The edit went through the pointer into the stored entry: 9 from the insert plus 5.
    EXPECT_EQ(cache.find(key(0))->getCount(), 14);

    cache.remove("missing");
    cache.remove(key(1));
    EXPECT_EQ(cache.find(key(1)), nullptr);
    EXPECT_EQ(cache.size(), 2);
    cache.clear();
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
}
