#include "NCALog.h"

// Constant-initialised to standard error, so it is valid before any other
// unit's initialiser runs.
KDebug::StreamId NCA_LOG;
