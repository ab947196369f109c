#ifndef NCALOG_H
#define NCALOG_H

#include "KDebug.h"

/// The node daemon's log stream: standard error until the configuration
/// registers the daemon's log file.
extern KDebug::StreamId NCA_LOG;

#endif // NCALOG_H
