#ifndef OXLENFILERUNNER_H
#define OXLENFILERUNNER_H

#include "KDebug.h"

#include <QtCore/QString>

/// Compiles and runs one PHP file of toolbar extension code (an extension's
/// index file or a route plugin) under a bailout guard of its own, so a fatal
/// error ends that file only. A file that bails out is put on the store's
/// failed list for the rest of the worker process, with two NOTICE lines.
class OxlenFileRunner
{
public:
    enum Result { Ran, AlreadyIncluded, NoCode, Failed };

    /// `compileType` is the engine's include kind (KOVO_INCLUDE, KOVO_REQUIRE).
    static Result run(const QString& path, int compileType, KDebug::StreamId log);
    /// Whether the store's failed list holds the path (logged "Skipping black list file:").
    static bool isDisabled(const QString& path, KDebug::StreamId log);
};

#endif // OXLENFILERUNNER_H
