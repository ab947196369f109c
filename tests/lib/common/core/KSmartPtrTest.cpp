// The shared handle: copies share one object, the last holder deletes it,
// and letting go of an object never reaches a holder that went with it.

#include "KSmartPtr.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
    explicit Counted(int* alive) : _alive(alive) { ++*_alive; }
    ~Counted() { --*_alive; }
    int* _alive;
    // A chain as the hook callbacks make one: each link holds the next.
    KSmartPtr<Counted> _next;
};

TEST(KSmartPtrTest, LastHolderDeletesTheData)
{
    int alive = 0;
    {
        KSmartPtr<Counted> first(new Counted(&alive));
        KSmartPtr<Counted> second = first;
        EXPECT_EQ(first.refCount(), 2);
        first.reset();
        EXPECT_TRUE(!first);
        EXPECT_EQ(first.refCount(), 0);
        EXPECT_EQ(alive, 1);
        KSmartPtr<Counted> third;
        third = second;
        second.CreateFresh(new Counted(&alive));
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(third.refCount(), 1);
        third.reset();
        EXPECT_EQ(alive, 1) << "the last holder let go";
        EXPECT_EQ(second.refCount(), 1);
    }
    EXPECT_EQ(alive, 0);

    // Walking a chain by assigning each link's successor to the only holder
    // of that link: the successor is counted before the link goes.
    {
        KSmartPtr<Counted> head(new Counted(&alive));
        head->_next.reset(new Counted(&alive));
        head->_next->_next.reset(new Counted(&alive));
        EXPECT_EQ(alive, 3);
        KSmartPtr<Counted> walk = head;
        head.reset();
        int steps = 0;
        while (walk) {
            walk = walk->_next;
            ++steps;
            EXPECT_EQ(alive, 3 - steps);
        }
        EXPECT_EQ(steps, 3);
    }
    EXPECT_EQ(alive, 0);

    // The head of a chain takes the whole chain with it.
    {
        KSmartPtr<Counted> head(new Counted(&alive));
        head->_next.reset(new Counted(&alive));
        KSmartPtr<Counted> tail = head->_next;
        head.reset();
        EXPECT_EQ(alive, 1) << "the tail has a holder of its own";
        EXPECT_EQ(tail.refCount(), 1);
    }
    EXPECT_EQ(alive, 0);
}

TEST(KSmartPtrTest, LastCopyDeletesTheObject)
{
    int alive = 0;
    {
        KSmartPtr<Counted> first(new Counted(&alive));
        KSmartPtr<Counted> copy(first);
        KSmartPtr<Counted> assigned;
        EXPECT_TRUE(!assigned);
        EXPECT_EQ(assigned.get(), nullptr);
        assigned = copy;
        assigned = assigned;
        EXPECT_EQ(first.refCount(), 3) << "assigning a holder to itself counts nothing";
        EXPECT_EQ(assigned.get(), first.get());
        first.reset(new Counted(&alive));
        EXPECT_EQ(alive, 2);
        copy = KSmartPtr<Counted>();
        EXPECT_EQ(alive, 2);
        assigned = first;
        EXPECT_EQ(alive, 1) << "the last holder of the first object let go";
        EXPECT_TRUE(bool(assigned));
        EXPECT_EQ(&*assigned, first.get());

        // A null pointer makes an empty holder, not a shared null.
        KSmartPtr<Counted> empty(nullptr);
        EXPECT_EQ(empty.refCount(), 0);
        KSmartPtr<Counted> emptyCopy(empty);
        EXPECT_FALSE(bool(emptyCopy));
        first = empty;
        EXPECT_EQ(assigned.refCount(), 1);
    }
    EXPECT_EQ(alive, 0);
}

} // namespace
