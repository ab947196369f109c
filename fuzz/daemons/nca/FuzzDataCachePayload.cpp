// The data-cache tasks' payload, queued by the data-cache extension: reading
// it either throws KException or gives the cache text and every key.
#include "KException.h"
#include "NCADataCacheEntryDeletedPayload.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        NCADataCacheEntryDeletedPayload::fromString(
            QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)));
    } catch (const KException&) {
    }
    return 0;
}
