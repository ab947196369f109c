#ifndef MONITORDIRECTIVES_H
#define MONITORDIRECTIVES_H

// The kovo_monitor.* directives: their table, registered at module start-up,
// and the update handlers of the monitor's own.

#include "kovo_engine.h"

/// Registers the directives for the module, then pushes the global
/// directives of the installation into the registered entries.
void initMonitorDirectives(int module_number);

KOVO_INI_MH(OnUpdateMonitorEnabled);
KOVO_INI_MH(OnUpdateStringUnemptyDirect);
KOVO_INI_MH(OnUpdateReportingDirect);
KOVO_INI_MH(OnUpdateDoubleDirect);

/// Unsigned decimal text with an optional fraction and exponent; whatever
/// follows the number is ignored, and there is no sign ("-3" gives 0).
double kovo_string_to_double(const char* text, size_t length);

#endif // MONITORDIRECTIVES_H
