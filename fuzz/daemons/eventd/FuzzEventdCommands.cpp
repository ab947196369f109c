// Commands as they arrive at the event daemon's commands socket: read, and
// when they read, written again; the copy must read back the same.
#include "KException.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"

#include <QtCore/QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Qt warns on standard error about every unknown value type it meets; the
// daemon's log is elsewhere, and the warnings would only slow the fuzzer.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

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
    // The copy must hold what the command held. Its bytes may differ where Qt
    // writes one value in two ways (a date-time at offset 0 comes back as
    // UTC), and its values where a value is not equal to itself (NaN).
    if (copy.getType() != command.getType() ||
        (serialization.serialize(&copy) != written && copy.getData() != command.getData()))
        std::abort();
    return 0;
}
