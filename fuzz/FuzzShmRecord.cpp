// Stored records of the shared-memory store as another process left them in
// a mapping: read in place, extended as lock-on-expire does, read back.
#include "KStoredItem.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray record(reinterpret_cast<const char*>(data), int(size));
    KStoredItem item;
    if (!item.unserialize(record))
        return 0;
    volatile char sum = 0;
    for (quint32 i = 0; i < item.getBufferLen(); ++i)
        sum = char(sum + item.getBuffer()[i]);
    item.updateTTLInMemory(item.getTTL() + 120);
    KStoredItem again;
    again.unserialize(record);
    return 0;
}
