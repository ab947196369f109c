// What a process keeps of the declaration: the one it took, read again at
// most once a second (refresh), published in a two-slot latch for the
// lock-free checks (inSet, generation) and kept, where the extensions of a
// worker share it, in one room of the process. The file's grammar is
// KDaemonUsersGrammar.cpp's; the layout is KDaemonUsersState.h's, which the
// tests' hooks (tests/support) reach beside the interface.
#include "KDaemonUsersState.h"

#include <QtCore/QByteArray>
#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <type_traits>

using KDaemonUsersState::Identity;
using KDaemonUsersState::keep;
using KDaemonUsersState::Slot;
using KDaemonUsersState::State;
using KDaemonUsersState::state;
using KDaemonUsersState::Taken;
using KDaemonUsersState::takenOf;
using KDaemonUsersState::whole;

namespace
{
const uid_t NoUser = uid_t(-1);

// A declaration taken is looked at again at most this often (nanoseconds).
const qint64 LookInterval = 1000000000;

State s_own{};
std::atomic<State*> s_state{nullptr};

struct Snapshot
{
    bool taken = false;
    bool valid = false;
    uid_t owner = NoUser;
    uid_t declared = NoUser;
};

// `program`'s declared user with the rest of its reading.
Snapshot snapshot(const State& state, int program)
{
    return whole(state, [program](const Slot& slot) {
        Snapshot found;
        found.taken = slot.taken.load();
        found.valid = slot.valid.load();
        found.owner = slot.owner.load();
        found.declared = program >= 0 && program < KDaemonPeer::ProgramCount ? slot.declared[program].load() : NoUser;
        return found;
    });
}

void publish(State& state, const KDaemonUsers::Declaration& declaration, bool taken)
{
    const auto write = [&](Slot& slot) {
        slot.taken.store(taken);
        slot.valid.store(declaration.isValid());
        slot.owner.store(declaration.owner);
        for (int i = 0; i < KDaemonPeer::ProgramCount; ++i)
            slot.declared[i].store(declaration.declared[i].uid);
    };
    state.sequence.fetch_add(1);
    write(state.latch[0]);
    state.sequence.fetch_add(1);
    write(state.latch[1]);
}

qint64 now()
{
    if (const auto clock = KDaemonUsersState::clockSource.load())
        return clock();
    timespec time;
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Whether this thread looks now: the interval has gone since the last look,
// and no other thread took this one.
bool due(State& state)
{
    const qint64 at = now();
    qint64 next = state.nextLook.load();
    return at >= next && state.nextLook.compare_exchange_strong(next, at + LookInterval);
}

Identity lookAt(const QString& etcDir)
{
    Identity seen{};
    const QByteArray etc = QFile::encodeName(etcDir);
    struct stat info;
    if (::stat(etc.constData(), &info) != 0)
        seen[0] = errno;
    else
        seen = {0, qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_uid), qint64(info.st_gid),
                qint64(info.st_mode)};
    if (::lstat((etc + '/' + KDaemonUsers::fileName()).constData(), &info) != 0) {
        seen[6] = errno;
        return seen;
    }
    const qint64 file[] = {0,
                           qint64(info.st_dev),
                           qint64(info.st_ino),
                           qint64(info.st_size),
                           qint64(info.st_mtim.tv_sec),
                           qint64(info.st_mtim.tv_nsec),
                           qint64(info.st_ctim.tv_sec),
                           qint64(info.st_ctim.tv_nsec),
                           qint64(info.st_mode),
                           qint64(info.st_uid),
                           qint64(info.st_nlink)};
    static_assert(6 + sizeof file / sizeof file[0] == std::tuple_size<Identity>::value, "one field a place");
    std::copy(std::begin(file), std::end(file), seen.begin() + 6);
    return seen;
}
} // namespace

namespace KDaemonUsersState
{
std::atomic<qint64 (*)()> clockSource{nullptr};

State& state()
{
    State* current = s_state.load();
    if (!current && !s_state.compare_exchange_strong(current, &s_own))
        return *current;
    return current ? *current : s_own;
}

const State* current()
{
    return s_state.load();
}

Taken takenOf(const State& state)
{
    Taken taken;
    if (!state.block)
        return taken;
    QDataStream in(QByteArray::fromRawData(state.block, int(state.blockSize)));
    in.setVersion(QDataStream::Qt_5_15);
    KDaemonUsers::Declaration& d = taken.declaration;
    quint32 owner = 0, group = 0;
    in >> taken.dir >> taken.canonical >> d.file >> owner >> group >> d.problem;
    d.owner = owner;
    d.ownerGroup = group;
    for (KDaemonUsers::User& user : d.declared) {
        quint32 uid = 0, gid = 0;
        in >> uid >> gid >> user.name;
        user.uid = uid;
        user.gid = gid;
    }
    return taken;
}

bool keep(State& state, const Taken& taken, const Identity& seen)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    const KDaemonUsers::Declaration& d = taken.declaration;
    out << taken.dir << taken.canonical << d.file << quint32(d.owner) << quint32(d.ownerGroup) << d.problem;
    for (const KDaemonUsers::User& user : d.declared)
        out << quint32(user.uid) << quint32(user.gid) << user.name;
    char* block = static_cast<char*>(std::malloc(size_t(bytes.size())));
    if (!block)
        return false;
    std::memcpy(block, bytes.constData(), size_t(bytes.size()));
    std::free(state.block);
    state.block = block;
    state.blockSize = size_t(bytes.size());
    publish(state, d, !taken.dir.isEmpty());
    state.seen = seen;
    return true;
}
} // namespace KDaemonUsersState

namespace
{

// Reads the declaration of `etcDir` (nothing for an empty text) and makes it
// the one taken, under the state's lock; `seen` is what the look before the
// reading found.
Taken takeNow(State& state, const QString& etcDir, const Identity& seen)
{
    Taken taken;
    taken.dir = etcDir;
    if (!etcDir.isEmpty()) {
        taken.canonical = QFileInfo(etcDir).canonicalFilePath();
        taken.declaration = KDaemonUsers::read(etcDir);
        state.readings.fetch_add(1);
    }
    return keep(state, taken, seen) ? taken : takenOf(state);
}

// Reads the declaration taken again when its file or etc/ is not what it was
// at the last reading, under the state's lock.
void lookAgain(State& state, Taken& taken)
{
    const Identity seen = lookAt(taken.dir);
    if (seen != state.seen)
        taken = takeNow(state, taken.dir, seen);
}
} // namespace

QString KDaemonUsers::take(const QString& etcDir)
{
    State& current = state();
    std::lock_guard<std::mutex> lock(current.mutex);
    Taken taken = takenOf(current);
    if (!current.block || etcDir != taken.dir) {
        const Identity seen = etcDir.isEmpty() ? Identity{} : lookAt(etcDir);
        current.nextLook.store(now() + LookInterval);
        taken = takeNow(current, etcDir, seen);
    } else if (!etcDir.isEmpty() && due(current)) {
        lookAgain(current, taken);
    }
    // A missing etc/ is no installation: nothing to say about it.
    return taken.declaration.hasInstallation() ? taken.declaration.problem : QString();
}

void KDaemonUsers::refresh()
{
    State* current = s_state.load();
    if (!current || !snapshot(*current, -1).taken || !due(*current))
        return;
    std::lock_guard<std::mutex> lock(current->mutex);
    Taken taken = takenOf(*current);
    if (!taken.dir.isEmpty())
        lookAgain(*current, taken);
}

KDaemonUsers::Declaration KDaemonUsers::of(const QString& etcDir)
{
    if (!etcDir.isEmpty()) {
        refresh();
        State& current = state();
        std::lock_guard<std::mutex> lock(current.mutex);
        const Taken taken = takenOf(current);
        if (!taken.dir.isEmpty() &&
            (etcDir == taken.dir ||
             (!taken.canonical.isEmpty() && QFileInfo(etcDir).canonicalFilePath() == taken.canonical)))
            return taken.declaration;
    }
    return read(etcDir);
}

KDaemonUsers::Declaration KDaemonUsers::taken()
{
    refresh();
    State& current = state();
    std::lock_guard<std::mutex> lock(current.mutex);
    return takenOf(current).declaration;
}

bool KDaemonUsers::inSet(uid_t uid, KDaemonPeer::Program program)
{
    if (uid == 0)
        return true;
    const State* current = s_state.load();
    if (uid == NoUser || !current)
        return false;
    const Snapshot found = snapshot(*current, program);
    return found.taken && (uid == found.owner || (found.valid && uid == found.declared));
}

KDaemonUsers::Room KDaemonUsers::room()
{
    // The number changes with State's layout (or the programs'), so that a
    // copy of another layout in the same process takes a room of its own.
    return Room{"kovo daemon users state 1", sizeof(State), [](void* room) { new (room) State(); }};
}

void KDaemonUsers::share(void* room)
{
    if (room)
        s_state.store(static_cast<State*>(room));
}

unsigned KDaemonUsers::generation()
{
    const State* current = s_state.load();
    return current ? current->sequence.load() : 0;
}
