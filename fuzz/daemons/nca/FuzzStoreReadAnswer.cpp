// The store reader's answer as the node agent reads it: bytes the reader
// wrote after reading a file another user made. An answer that is taken is
// exactly what the reader writes for what was taken (so nothing else rides
// along: no line beyond its rows, no control character, no count past 18
// digits, no row past its bound); one that is not leaves the agent's answer
// as it was.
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
    answer.rows.resize(1);
    if (!NCAStoreReadAnswer::parse(text, size, answer)) {
        if (answer.count != -7 || answer.reason != "before" || answer.rows.size() != 1)
            std::abort();
        return 0;
    }
    if (NCAStoreReadAnswer::write(answer) != std::string(text, size) || answer.count < 0 ||
        answer.reason.size() > NCAStoreReadAnswer::MaxReason || (answer.ok && !answer.reason.empty()) ||
        (answer.ok && answer.busy) || (!answer.hasRows && !answer.rows.empty()) ||
        (answer.hasRows && answer.rows.size() != size_t(answer.count)) ||
        answer.rows.size() > NCAStoreReadAnswer::MaxRows)
        std::abort();
    return 0;
}
