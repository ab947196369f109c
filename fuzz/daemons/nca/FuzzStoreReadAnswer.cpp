// The store reader's answer as the node agent reads it: bytes the reader
// wrote after reading a file another user made. An answer that is taken is
// exactly what the reader writes for what was taken (so nothing else rides
// along: no second line, no control character, no count past 18 digits);
// one that is not leaves the agent's answer as it was.
#include "NCAStoreReadAnswer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    NCAStoreReadAnswer::Answer answer;
    answer.count = -7;
    answer.reason = "before";
    if (!NCAStoreReadAnswer::parse(text, size, answer)) {
        if (answer.count != -7 || answer.reason != "before")
            std::abort();
        return 0;
    }
    const std::string written =
        answer.ok ? NCAStoreReadAnswer::ok(answer.count) : NCAStoreReadAnswer::error(answer.reason);
    if (written != std::string(text, size) || answer.count < 0 ||
        answer.reason.size() > NCAStoreReadAnswer::MaxReason || (answer.ok && !answer.reason.empty()))
        std::abort();
    return 0;
}
