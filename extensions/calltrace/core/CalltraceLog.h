#ifndef CALLTRACELOG_H
#define CALLTRACELOG_H

#include "KDebug.h"

/// The log stream of the code tracer: standard error until the tracing
/// extension registers its log at module start-up.
extern KDebug::StreamId TRACE_LOG;

#endif // CALLTRACELOG_H
