#include "KDCommon.h"

// Constant-initialised to standard error, valid before any initialiser runs.
KDebug::StreamId KD_LOG;
