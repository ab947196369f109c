#ifndef KCRASHHANDLER_H
#define KCRASHHANDLER_H

#include "KDebug.h"

// The crash report: after KDebug::registerCrashHandler(stream), a
// segmentation fault or an abort writes a few lines and the call stack to the
// stream before the signal goes on to the handler that was in force before.

/// Writes the calling thread's call stack (at most 20 frames, innermost
/// first) as SYSTEM lines to the stream.
void kPrintTrace(KDebug::StreamId stream);

#endif // KCRASHHANDLER_H
