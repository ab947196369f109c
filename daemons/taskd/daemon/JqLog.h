#ifndef JQLOG_H
#define JQLOG_H

#include "KDebug.h"

/// The stream every part of the job queue daemon logs to: standard error
/// until the configuration registers the daemon's log file.
extern KDebug::StreamId JQ;

#endif // JQLOG_H
