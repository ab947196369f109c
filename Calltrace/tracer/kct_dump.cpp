// The dump of a traced request's buffer. The dump file writer (binary and
// text formats, relocation and masking, reports) is not part of this build
// yet: a dump request is logged and nothing is written.

#include "kct_dump.h"

#include "kct_globals.h"
#include "kct_log.h"

void monitor_dump_data(void)
{
    kovo_trace_logf(KCT_LOG_NOTICE, "Generating trace dump, format %ld", long(KMOG(dump_format)));
    kovo_trace_log(KCT_LOG_WARNING, "Trace dumps are not written by this build");
}

void monitor_crash_dump(void)
{
}
