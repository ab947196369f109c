// The apply-blueprint payload, written by the GUI into a task row: reading it
// must never throw or crash, and a valid record holds every directive under
// its own name.
#include "NCAFlushDirectivesExtraData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const NCAFlushDirectivesExtraData payload(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (payload.valid) {
        for (auto it = payload.directives.cbegin(); it != payload.directives.cend(); ++it)
            if (it.key() != it.value().name || it.key() == QLatin1String("auditSequenceId"))
                std::abort();
    }
    return 0;
}
