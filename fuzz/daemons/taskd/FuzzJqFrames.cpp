// A client's byte stream split into frames as the job queue daemon splits
// it: each header is complete, waits for more, or is refused; a complete one
// points inside the stream within the size limit, and its body goes to the
// request decoder.
#include "JqJsonParser.h"
#include "JqSocketServer.h"
#include "JsonException.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 17)
        return 0;
    const int64_t limit = 63 * 1024;
    std::vector<char> stream(data, data + size);
    int64_t at = 0;
    JqJsonParser request;
    while (at < int64_t(stream.size())) {
        int64_t offset = -1;
        int64_t length = -1;
        const int64_t filled = int64_t(stream.size()) - at;
        const JqFrameHeader header = jqReadFrameHeader(stream.data() + at, filled, limit, offset, length);
        if (header != JqFrameHeader::Complete)
            return 0;
        if (offset < 2 || offset > 19 || offset > filled || length < 1 || length > limit ||
            stream[size_t(at + offset - 1)] != ':')
            std::abort();
        if (offset + length > filled)
            return 0;
        try {
            request.parse(stream.data() + at + offset, int(length));
        } catch (const JsonException&) {
            // The daemon closes the connection here.
            return 0;
        }
        at += offset + length;
    }
    return 0;
}
