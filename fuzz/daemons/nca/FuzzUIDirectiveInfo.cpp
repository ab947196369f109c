// A GUI directive change as the GUI sends it: reading it never throws; a
// record marked valid names a file and holds no entry of another file.
#include "NCAUpdateUIDirectiveInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const NCAUpdateUIDirectiveInfo info(QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)));
    for (const KScanDirDirectiveValueEx& entry : info._entries)
        if (entry.directive_data.filename != info._fileName)
            abort();
    return 0;
}
