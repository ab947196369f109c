#ifndef KDCOMMON_H
#define KDCOMMON_H

#include "KDebug.h"

/// The log stream of the deployment-model and virtual-host code: standard
/// error until the daemon's configuration points it at the daemon's log.
extern KDebug::StreamId KD_LOG;

#endif // KDCOMMON_H
