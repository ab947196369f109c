#ifndef REQBARERRORCOLLECTOR_H
#define REQBARERRORCOLLECTOR_H

#include "kovo_errors.h"

#include <cstdarg>
#include <cstdint>

/// The PHP errors of a request for the toolbar: the engine error callback's
/// recording step, the two silence opcode handlers that mark errors raised
/// under "@", and the store's backtrace generator.
class ReqbarErrorCollector
{
public:
    /// Records the error when the store takes it; the caller chains to the
    /// previous callback. `args` is only read through copies.
    static void recordError(int type, const char* file, uint32_t line, const char* format, va_list args);
    /// Installs the silence handlers once per process, keeping the ones found.
    static void setSilentHandlers();
    static void restoreSilentHandlers();
    /// A new generator for the store, with the configured frame limit and flags.
    static void initBacktraceGenerator();
    /// The store's backtrace id for an error raised now (-1 without one).
    static int errorBacktraceId();
};

#endif // REQBARERRORCOLLECTOR_H
