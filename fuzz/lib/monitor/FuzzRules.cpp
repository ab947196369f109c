// Monitor rules files as the management GUI writes them (JSON, or the older
// XML form), loaded by every PHP worker.
#include "KException.h"
#include "KMEventRulesSet.h"
#include "MonitorFuzzSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KMEventRulesSet set;
    try {
        set.load(bytes);
    } catch (const KException&) {
        // A file that reads neither as JSON nor as XML is refused this way.
    }
    return 0;
}
