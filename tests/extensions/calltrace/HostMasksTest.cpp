/*
 * Runs a table of host and mask-list pairs through kovo_match_host_masks and compares the result,
 * 0 for a match and -1 for none, with the expected one. A local wrapper makes writable copies of
 * both strings for the call and checks afterwards that they are unchanged. The first list with a
 * semicolon is tried again with that delimiter, to show that the separator comes from the
 * argument.
 */
#include "kovo_host_masks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int match(const char* host, const char* masks, char delimiter = ',')
{
    std::string h(host);
    std::string m(masks);
    // The parameters are non-const char pointers, so literals can't be passed directly. Comparing
    // the copies with the originals afterwards would catch a parser that cuts the list up in
    // place.
    const int result = kovo_match_host_masks(&h[0], &m[0], delimiter);
    EXPECT_EQ(h, host);
    EXPECT_EQ(m, masks);
    return result;
}

TEST(HostMasksTest, MatchesAddressesBitCountsAndNetmasks)
{
    // With /31 the last bit is ignored: 77 and 76 both reduce to 76 and match, while 78 stays 78
    // and doesn't.
    const struct
    {
        const char* host;
        const char* masks;
        int result;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 0},
        {"10.1.2.4", "10.1.2.3", -1},
        {"10.200.1.1", "10.0.0.0/8", 0},
        {"11.0.0.1", "10.0.0.0/8", -1},
        {"10.0.7.9", "10.0.0.0/255.255.0.0", 0},
        {"10.1.7.9", "10.0.0.0/255.255.0.0", -1},
        {"10.0.0.1", "10.0.0.0/255.0.255.0", 0}, // contiguity is not required
        {"192.168.1.77", "0.0.0.0/0", 0},
        {"192.168.1.77", "1.2.3.4/0", 0},
        {"192.168.1.77", "192.168.1.77/32", 0},
        {"192.168.1.78", "192.168.1.77/32", -1},
        {"192.168.1.78", "192.168.1.77/31", -1},
        {"192.168.1.76", "192.168.1.77/31", 0},
        {"10.0.0.2", "10.0.0.1, 10.0.0.2", 0}, // blanks before an entry
        {"10.0.0.2", "10.0.0.1,\t 10.0.0.2 ", 0},
        {"10.0.0.1", "bad, 10.0.0.1", -1},      // an unparsable entry ends the scan
        {"10.0.0.2", "10.0.0.1,,10.0.0.2", -1}, // so does an empty one
        {"10.0.0.1", "10.0.0.1,", 0},
        {"10.0.0.2", "10.0.0.1,", -1},
        {"10.0.0.2", "10.0.0.1;10.0.0.2", -1},
        {"10.0.0.1", "", -1},
        {"::1", "0.0.0.0/0", -1},
        {"fe80::1", "::/0", -1},
        {"localhost", "127.0.0.1", -1},
        {"127.0.0.1", "127.1", 0}, // the short forms inet_aton accepts
        {"10.0.0.1", "10.0.0.0/", -1},
        // Refused bit counts and masks: a typo never opens tracing to every host.
        {"8.8.8.8", "10.0.0.0/33", -1},
        {"8.8.8.8", "10.0.0.0/-1", -1},
        {"8.8.8.8", "10.0.0.0/abc", -1},
        {"8.8.8.8", "10.0.0.0/8x", -1},
        {"8.8.8.8", "10.0.0.0/ 8", -1},
        {"8.8.8.8", "10.0.0.0/4294967304", -1},
        {"8.8.8.8", "10.0.0.0/255.x", -1},
        {"8.8.8.8", "10.0.0.0/33, 8.8.8.8", -1},
        {"10.1.1.1", "10.0.0.0/8 ,1.1.1.1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(c.host, c.masks), c.result) << c.host << " in '" << c.masks << "'";
    EXPECT_EQ(match("10.0.0.2", "10.0.0.1;10.0.0.2", ';'), 0);
}

} // namespace
