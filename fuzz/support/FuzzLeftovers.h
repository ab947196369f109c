#ifndef FUZZLEFTOVERS_H
#define FUZZLEFTOVERS_H

// What a fuzz target makes in the temporary directory goes when it ends
// (FuzzLeftovers.cpp, linked into every target): the process's $TMPDIR is a
// folder of its own, removed with the semaphores keyed anywhere in it.

#include <QtCore/QString>

namespace fuzzleftovers
{
/// Removes the semaphore of each key file in `dir` whose id file names the
/// semaphore its key finds, before the key files themselves go.
void removeSemaphoresKeyedIn(const QString& dir);
} // namespace fuzzleftovers

#endif // FUZZLEFTOVERS_H
