#include "KDOLog.h"

KDebug::StreamId KDO = KDebug::STDOUT;
