/*
 * Holds the single definition behind the header's extern stream id.
 */
#include "CalltraceLog.h"

KDebug::StreamId TRACE_LOG;
