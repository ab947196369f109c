// Stored records of the shared-memory store as another process left them in
// a mapping: read in place, extended as lock-on-expire does, read back.
#include "KStoredItem.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray record(reinterpret_cast<const char*>(data), int(size));
    KStoredItem item;
    if (!item.unserialize(record))
        return 0;
    volatile char sum = 0;
    for (quint32 i = 0; i < item.getBufferLen(); ++i)
        sum = char(sum + item.getBuffer()[i]);
    // The stored time may be anything: extended without passing the type's end.
    const time_t ttl = item.getTTL();
    const time_t extension = 120;
    item.updateTTLInMemory(ttl > std::numeric_limits<time_t>::max() - extension ? std::numeric_limits<time_t>::max()
                                                                                : ttl + extension);
    KStoredItem again;
    again.unserialize(record);
    return 0;
}
