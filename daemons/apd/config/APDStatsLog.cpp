#include "APDStatsLog.h"

// Constant-initialised to standard error, so they are valid before any other
// unit's initialiser runs.
KDebug::StreamId STATS_LOG;
KDebug::StreamId APM_LOG;
