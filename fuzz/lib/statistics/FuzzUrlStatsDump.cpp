// Per-URL statistics dump files (*.kurlscp) as a worker process wrote them:
// read, merge, aggregate, write back and read again.
#include "KApmAggregatedRecordsList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KApmAggregatedRecordsList list;
    list.fromByteArray(bytes);
    list.toString();
    KApmAggregatedRecordsList merged;
    merged.fromByteArray(bytes);
    merged.aggregateAnotherList(list);
    for (const KApmAggregatedUrlRecord::List_t& slot : merged)
        KApmAggregatedUrlRecord::aggergateList(slot);
    KApmAggregatedRecordsList back;
    back.fromByteArray(merged.toByteArray());
    return 0;
}
