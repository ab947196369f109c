// Statistics record files (*.kstat) as another process wrote them: read,
// write back, read again.
#include "KStatisticsRecordList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KStatisticsRecordList list;
    list.fromByteArray(bytes);
    for (const KStatisticsRecord& record : list.records) {
        record.getUniqueId();
        record.toString();
    }
    KStatisticsRecordList back;
    back.fromByteArray(list.toByteArray());
    return 0;
}
