#ifndef NCASTOREREADANSWER_H
#define NCASTOREREADANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>

/// What the store reader hands back on its pipe: one line and nothing after
/// it, "ok <count>\n" with exit status 0, or "error <reason>\n" with exit
/// status 1. The count has 1 to 18 decimal digits, no sign and no leading
/// zero; the reason 1 to MaxReason bytes, none of them a control character.
/// The reader has read a file another user wrote, so its answer is still
/// that user's influence: the node agent takes a count and a bounded reason
/// line from it, and nothing else.
namespace NCAStoreReadAnswer
{
const size_t MaxReason = 240;
/// The longest answer the format allows.
const size_t MaxSize = 6 + MaxReason + 1;
const int ExitOk = 0;
const int ExitError = 1;

struct Answer
{
    bool ok = false;
    int64_t count = 0;
    std::string reason;
};

/// The answer for a count (a negative one reads 0, one of more than 18
/// digits the largest of 18).
std::string ok(int64_t count);
/// The answer for a failure: control characters become '?', the text is cut
/// at MaxReason bytes, an empty one becomes "unknown failure".
std::string error(const std::string& reason);
/// Reads an answer of exactly that form; false, with `answer` untouched, for
/// anything else.
bool parse(const char* data, size_t size, Answer& answer);
} // namespace NCAStoreReadAnswer

#endif // NCASTOREREADANSWER_H
