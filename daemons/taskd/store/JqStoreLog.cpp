#include "JqStoreLog.h"

KDebug::StreamId JqStoreLog::stream = KDebug::STDERR;
