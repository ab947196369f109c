// Commands as they arrive at the event daemon's commands socket: read, and
// when they read, written again; the copy must read back the same.
#include "KException.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const KMCommandSerialization serialization;
    KMCommand command;
    try {
        serialization.unserialize(QByteArray(reinterpret_cast<const char*>(data), int(size)), &command);
    } catch (const KException&) {
        return 0; // an unknown command type: refused
    }
    const QByteArray written = serialization.serialize(&command);
    KMCommand copy;
    serialization.unserialize(written, &copy);
    if (copy.getType() != command.getType() || serialization.serialize(&copy) != written)
        std::abort();
    return 0;
}
