/*
 * Holds the one definition behind the extern JQ that the logging uses.
 */
#include "JqLog.h"

KDebug::StreamId JQ = KDebug::STDERR;
