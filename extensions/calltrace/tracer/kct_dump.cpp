// The dump steps of the extension: at request end and from the crash
// handler. The tests' build links its own renderer in their place.

#include "kct_dump.h"

void monitor_dump_data(void)
{
    kct_write_dump();
}

void monitor_crash_dump(void)
{
    kct_crash_dump_write();
}
