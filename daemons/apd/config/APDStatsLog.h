#ifndef APDSTATSLOG_H
#define APDSTATSLOG_H

#include "KDebug.h"

/// The log stream of the deployment daemon's statistics threads: standard
/// error until the daemon's configuration registers "statistics.log".
extern KDebug::StreamId STATS_LOG;

/// The log stream of the URL Scope database writer: standard error unless
/// that writer registers one.
extern KDebug::StreamId APM_LOG;

#endif // APDSTATSLOG_H
