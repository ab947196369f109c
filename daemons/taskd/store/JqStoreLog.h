#ifndef JQSTORELOG_H
#define JQSTORELOG_H

#include "KDebug.h"

/// The log stream of the job store: standard error until the daemon points
/// it at its own stream.
class JqStoreLog
{
public:
    static KDebug::StreamId stream;
};

#endif // JQSTORELOG_H
