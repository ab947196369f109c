// Event reports as they arrive at the event daemon's socket: read, and when
// they read, serialize again and read the copy.
#include "KMEventsReport.h"
#include "MonitorFuzzSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KMEventsReport report(0, 0);
    if (report.unserialize(bytes)) {
        KMEventsReport copy(0, 0);
        copy.unserialize(report.serialize());
    }
    return 0;
}
