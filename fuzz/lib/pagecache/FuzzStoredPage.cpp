// Stored page files as the disk storage hands them back (written by any
// process that shares the save path): decode, unpack a gzip body, encode again.
#include "PageCacheCompression.h"
#include "PageCacheStoredItem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setPageCacheLogStream(KDebug::DEVNULL), true);
    (void)quiet;
    char* copy = static_cast<char*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(copy, data, size);
    PageCacheStoredItem item = PageCacheStoredItem::fromData(copy, size);
    const QByteArray body = item.getOutput();
    gzDecompress(body.constData(), unsigned(body.size()));
    gzDecompress(reinterpret_cast<const char*>(data), unsigned(size));
    QByteArray again;
    item.toByteArray(&again);
    PageCacheStoredItem back;
    back.fromByteArray(again);
    return 0;
}
