// Request bodies as clients send them, read in place by the daemon's JSON
// reader: either "Failed to parse JSON", or balanced events whose strings
// lie inside the buffer and end with a NUL there. A member named "vars" is
// taken as raw text, as requests do.
#include "JsonException.h"
#include "JsonParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
class Checker : public JsonParser
{
public:
    char* begin = nullptr;
    char* stop = nullptr;
    int open = 0;

    void inside(const char* text, int length, bool terminated) const
    {
        if (length < 0 || text < begin || text + length > stop)
            std::abort();
        if (terminated && (text + length >= stop || text[length] != '\0'))
            std::abort();
    }
    void onString(const char* text, int length) override { inside(text, length, !rawMode); }
    void onKey(const char* text, int length) override
    {
        inside(text, length, true);
        if (length == 4 && std::memcmp(text, "vars", 4) == 0)
            rawMode = 1;
    }
    void onArrayStart() override { ++open; }
    void onObjectStart() override { ++open; }
    void onArrayEnd() override { --open; }
    void onObjectEnd() override { --open; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // Exactly the input's bytes, so a read past them is caught.
    std::vector<char> buffer(data, data + size);
    Checker checker;
    checker.begin = buffer.data();
    checker.stop = buffer.data() + buffer.size();
    try {
        checker.parse(buffer.data(), static_cast<int>(buffer.size()));
    } catch (const JsonException&) {
        return 0;
    }
    if (checker.open != 0)
        std::abort();
    return 0;
}
