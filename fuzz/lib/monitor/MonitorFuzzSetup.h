#ifndef MONITORFUZZSETUP_H
#define MONITORFUZZSETUP_H

#include "KMonitorDefines.h"
#include "MonitorLog.h"

#include <cstddef>
#include <cstdint>

// The monitor's readers need their name tables; their log lines go nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MON_LOG = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    return 0;
}

#endif // MONITORFUZZSETUP_H
