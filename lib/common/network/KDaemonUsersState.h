#ifndef KDAEMONUSERSSTATE_H
#define KDAEMONUSERSSTATE_H

// The layout of what a process keeps of the declaration, for
// KDaemonUsersState.cpp and the tests' hooks beside it (tests/support's
// KDaemonUsersTesting.cpp) alone: every other caller asks KDaemonUsers.

#include "KDaemonUsers.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <sys/types.h>
#include <type_traits>

namespace KDaemonUsersState
{
// One reading as inSet asks it: lock-free atomics only.
struct Slot
{
    std::atomic<bool> taken;
    std::atomic<bool> valid;
    std::atomic<uid_t> owner;
    std::atomic<uid_t> declared[KDaemonPeer::ProgramCount];
};
static_assert(std::atomic<uid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free,
              "inSet must stay usable in a signal handler");

// What the file and etc/ were when the file was read (an errno, or the
// status's fields): a look that finds them otherwise reads it again. The
// file's mode, owner and links as well as its change time, which a change
// within the same tick of the clock would leave as it was.
using Identity = std::array<qint64, 17>;

// The reader's state: the process's room when it is shared, else this copy's
// own. Zero when made, and never destroyed: a signal handler may ask it until
// the process ends, after every destructor.
struct State
{
    // The two slots as a latch: a writer moves `sequence` to odd (readers go
    // to slot 1), writes slot 0, moves it to even (readers go to slot 0) and
    // writes slot 1. A reader never reads the slot being written, so one in
    // a signal handler that interrupted the writer reads at once; one that
    // meets a writer of another thread between its two reads of `sequence`
    // reads again.
    std::atomic<unsigned> sequence;
    Slot latch[2];
    // When the next look is due, on the clock; the thread that moves it looks.
    std::atomic<qint64> nextLook;
    std::atomic<quint64> readings;
    // Orders the writers, and guards what follows.
    std::mutex mutex;
    Identity seen;
    // What was taken, as plain bytes from malloc: no pointer into a copy of
    // this code, which may be unloaded while the others run.
    char* block;
    size_t blockSize;
};
static_assert(std::is_trivially_destructible<State>::value, "the state outlives every destructor");

// One reading, whole: what `read` takes from the slot readers are sent to,
// read again when a writer moved `sequence` meanwhile.
template <typename Read>
auto whole(const State& state, Read read) -> decltype(read(state.latch[0]))
{
    for (;;) {
        const unsigned sequence = state.sequence.load();
        const auto found = read(state.latch[sequence & 1]);
        if (state.sequence.load() == sequence)
            return found;
    }
}

// What a take took: the etc/ as given and as it resolves, and its reading.
struct Taken
{
    QString dir;
    QString canonical;
    KDaemonUsers::Declaration declaration;
};

// The monotonic clock (nanoseconds) refresh counts a second on; null for
// the system's.
extern std::atomic<qint64 (*)()> clockSource;

// The state for everything but the lock-free checks, made on first use.
State& state();
// The state the lock-free checks read; null while nothing made one.
const State* current();
// What was taken, under the state's lock.
Taken takenOf(const State& state);
// Makes `taken` the declaration taken, under the state's lock: its bytes for
// taken() and of(), its users for the lock-free checks; `seen` is what the
// look before its reading found. False without memory: the last reading
// stays, and the next look tries again.
bool keep(State& state, const Taken& taken, const Identity& seen);
} // namespace KDaemonUsersState

#endif // KDAEMONUSERSSTATE_H
