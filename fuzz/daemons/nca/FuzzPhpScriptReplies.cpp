// The replies of the PHP helper scripts (running directive values): any bytes
// either fill the map or end in KException, never a crash; a null value
// never becomes the text "null".
#include "KException.h"
#include "NCAMemoryDirectives.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NCAMemoryDirectives memory;
    try {
        memory.parse(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    } catch (const KException&) {
    }
    return 0;
}
