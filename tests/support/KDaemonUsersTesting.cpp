// The tests' hooks into the process's reader of the declaration, beside its
// interface: compiled into tests only.
#include "KDaemonUsersTesting.h"

#include "KDaemonUsersState.h"

#include <mutex>

// Gives 0 both when the process has no reader state and when its reader has read nothing yet.
quint64 KDaemonUsersTesting::readings()
{
    const KDaemonUsersState::State* current = KDaemonUsersState::current();
    return current ? current->readings.load() : 0;
}

void KDaemonUsersTesting::setClock(qint64 (*nanoseconds)())
{
    KDaemonUsersState::clockSource.store(nanoseconds);
}

KDaemonUsersTesting::Reading KDaemonUsersTesting::reading()
{
    const KDaemonUsersState::State* current = KDaemonUsersState::current();
    // Without a state the answer is the default: not taken, not valid, every uid uid_t(-1).
    if (!current)
        return Reading();
    // The slot's fields are loaded one by one, so only whole() keeps an owner from being paired
    // with another reading's uids.
    return KDaemonUsersState::whole(*current, [](const KDaemonUsersState::Slot& slot) {
        Reading found;
        found.taken = slot.taken.load();
        found.valid = slot.valid.load();
        found.owner = slot.owner.load();
        for (int i = 0; i < KDaemonPeer::ProgramCount; ++i)
            found.declared[i] = slot.declared[i].load();
        return found;
    });
}

bool KDaemonUsersTesting::publish(const KDaemonUsers::Declaration& declaration)
{
    KDaemonUsersState::State& current = KDaemonUsersState::state();
    // Held from the copy to keep(), so no other holder of the mutex can change the reading in
    // between.
    std::lock_guard<std::mutex> lock(current.mutex);
    KDaemonUsersState::Taken taken = KDaemonUsersState::takenOf(current);
    if (taken.dir.isEmpty())
        return false;
    // Only the declaration is replaced; the folder and current.seen go back unchanged.
    taken.declaration = declaration;
    return KDaemonUsersState::keep(current, taken, current.seen);
}
