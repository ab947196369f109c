#ifndef KDOLOG_H
#define KDOLOG_H

#include "KDebug.h"

/// The log stream of the socket transport: standard output until the hosting
/// component registers its transport log and stores the id here.
extern KDebug::StreamId KDO;

#endif // KDOLOG_H
