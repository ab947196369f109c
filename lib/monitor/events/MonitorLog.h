#ifndef MONITORLOG_H
#define MONITORLOG_H

#include "KDebug.h"

/// The log stream of all monitor code: standard error until the hosting
/// deliverable registers its monitor log.
extern KDebug::StreamId MON_LOG;

#endif // MONITORLOG_H
