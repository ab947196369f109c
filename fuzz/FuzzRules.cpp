// Monitor rules files as the management GUI writes them (JSON, or the older
// XML form), loaded by every PHP worker.
#include "KMEventRulesSet.h"
#include "KMonitorDefines.h"
#include "MonitorLog.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MON_LOG = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KMEventRulesSet set;
    set.load(bytes);
    return 0;
}
