// The header of a client frame: "<digits>:" and the body's length.
#include "JqSocketServer.h"

#include <gtest/gtest.h>

#include <string>

TEST(JqFrameHeaderTest, HeadersAreReadOrRefused)
{
    const int64_t limit = 63 * 1024;
    struct Case {
        std::string bytes;
        JqFrameHeader result;
        int64_t offset;
        int64_t length;
    };
    const Case cases[] = {
        {"", JqFrameHeader::NeedMore, 0, 0},
        {"12", JqFrameHeader::NeedMore, 0, 0},
        {"2:{}", JqFrameHeader::Complete, 2, 2},
        {"2:", JqFrameHeader::Complete, 2, 2},
        {"0012:", JqFrameHeader::Complete, 5, 12},
        {"64512:", JqFrameHeader::Complete, 6, 64512},
        {"64513:", JqFrameHeader::TooLarge, 0, 0},
        // Refused before the separator comes: more digits only make it larger.
        {"999999", JqFrameHeader::TooLarge, 0, 0},
        {"0000000000000000000001:", JqFrameHeader::TooLarge, 0, 0},
        {"0:{}", JqFrameHeader::Malformed, 0, 0},
        {":{}", JqFrameHeader::Malformed, 0, 0},
        {"12a", JqFrameHeader::Malformed, 0, 0},
        {"-1:", JqFrameHeader::Malformed, 0, 0},
        {" 1:", JqFrameHeader::Malformed, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t offset = 0;
        int64_t length = 0;
        EXPECT_EQ(jqReadFrameHeader(c.bytes.data(), int64_t(c.bytes.size()), limit, offset, length), c.result)
            << c.bytes;
        if (c.result == JqFrameHeader::Complete) {
            EXPECT_EQ(offset, c.offset) << c.bytes;
            EXPECT_EQ(length, c.length) << c.bytes;
        }
    }
}
