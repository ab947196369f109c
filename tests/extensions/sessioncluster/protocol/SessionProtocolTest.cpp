// Which protocol ids a client accepts from the daemon.
#include "SessionProtocol.h"

#include <gtest/gtest.h>

#include <climits>

// Checks the protocol ids before and after set_protocols_offset(), then the ranges a client
// accepts. The ids are globals of the process, so the first test holds only while no other code
// has set them.
TEST(SessionProtocol, IdsAreUnsetUntilModuleStartThenFixed)
{
    // Nothing in this program sets the ids before this test.
    EXPECT_FALSE(protocols_offset_inited);
    EXPECT_EQ(get_c2d_id(), -1);
    set_protocols_offset();
    EXPECT_TRUE(protocols_offset_inited);
    EXPECT_EQ(PROTOCOLS_OFFSET, HA_OFFSET);
    EXPECT_EQ(get_c2d_id(), 262);
    EXPECT_EQ(_c2d_comp, 262);
    EXPECT_EQ(get_d2d_id(), 65796);
    EXPECT_EQ(_d2d_comp, 65796);
}

TEST(SessionProtocol, CompatibleIdsAreTheCurrentOneAndUpToFourNewer)
{
    // Called again so that this test also passes when run alone; a second call leaves the ids as
    // they were.
    set_protocols_offset();
    const struct
    {
        qint32 id;
        bool accepted;
    } cases[] = {{262, true},   {263, true},   {266, true},   {261, false},   {267, false},   {0, false},
                 {-1, false},   {INT_MIN, false}, {INT_MAX, false}, {65535, false}, {65796, true}, {65800, true},
                 {65795, false}, {65801, false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_id_compatible(c.id), c.accepted) << c.id;
    // The offset itself is not yet a daemon id; the comparison is strict.
    EXPECT_FALSE(is_d2d(DAEMON_OFFSET));
    EXPECT_TRUE(is_d2d(DAEMON_OFFSET + 1));
}
