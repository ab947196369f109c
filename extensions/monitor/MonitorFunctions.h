#ifndef MONITORFUNCTIONS_H
#define MONITORFUNCTIONS_H

// The PHP functions of the monitor (each under a monitor_ and a
// kovo_monitor_ name) and its KOVO_MONITOR_* constants.

#include "kovo_engine.h"

extern const kovo_function_entry monitor_functions[];

/// Registers the 79 constants, case-sensitive and persistent, in their order.
void registerMonitorConstants(int module_number);

#endif // MONITORFUNCTIONS_H
