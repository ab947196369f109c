#include "KDaemonUsers.h"

#include <QtCore/QByteArray>
#include <QtCore/QDataStream>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace
{
const uid_t NoUser = uid_t(-1);

// The file is a few lines; anything larger is no declaration.
const qint64 MaxSize = 65536;

// A user name as the system's tools make them: ^[a-z_][a-z0-9_-]{0,31}$.
bool isUserName(const QByteArray& name)
{
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const char c = name.at(i);
        const bool first = (c >= 'a' && c <= 'z') || c == '_';
        if (!(first || (i > 0 && ((c >= '0' && c <= '9') || c == '-'))))
            return false;
    }
    return true;
}

// The user database's entry of `name` (or of `uid` when `name` is null), in
// `entry` with its texts in `buffer`: the reentrant calls, since a check of
// any thread may read the declaration again.
bool lookUp(const char* name, uid_t uid, passwd& entry, QByteArray& buffer)
{
    buffer.resize(1024);
    for (;;) {
        passwd* found = nullptr;
        const int error = name ? ::getpwnam_r(name, &entry, buffer.data(), size_t(buffer.size()), &found)
                               : ::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found);
        if (error != ERANGE || buffer.size() >= (1 << 20))
            return error == 0 && found;
        buffer.resize(buffer.size() * 2);
    }
}

QString quoted(const QByteArray& text)
{
    return QLatin1Char('"') + QString::fromLatin1(text) + QLatin1Char('"');
}

// Why the lines of `content` are no declaration (empty when they are one),
// with the declared users in `declared`. The first line that is wrong counts.
QString readLines(const QByteArray& content, KDaemonUsers::User* declared)
{
    int declaredOn[KDaemonPeer::ProgramCount] = {};
    QList<QByteArray> lines = content.split('\n');
    // The last line's LF ends it; it starts no line of its own.
    if (content.endsWith('\n'))
        lines.removeLast();
    for (int index = 0; index < lines.size(); ++index) {
        const QByteArray& line = lines.at(index);
        const QString at = QStringLiteral("line %1: ").arg(index + 1);
        for (int i = 0; i < line.size(); ++i) {
            const char c = line.at(i);
            if (c >= 0x20 && c <= 0x7e)
                continue;
            // A CR that ends its line is what an editor of another system
            // leaves at every line: say so, and what to do.
            if (c == '\r' && i == line.size() - 1)
                return at + QStringLiteral("a carriage return (the file has CRLF line ends: save it with LF line "
                                           "ends)");
            return at + QStringLiteral("a byte that is not printable ASCII");
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.contains(' '))
            return at + QStringLiteral("no spaces are allowed");
        const int equals = line.indexOf('=');
        if (equals < 0)
            return at + QStringLiteral("not <program>=<user>");
        const QByteArray name = line.left(equals);
        const QByteArray user = line.mid(equals + 1);
        KDaemonPeer::Program program;
        if (!KDaemonPeer::programNamed(QString::fromLatin1(name), program))
            return at + QStringLiteral("%1 is not a program of the installation").arg(quoted(name));
        if (!isUserName(user))
            return at + QStringLiteral("%1 is not a user name").arg(quoted(user));
        if (declaredOn[program] != 0)
            return at + QStringLiteral("%1 is declared twice (first on line %2)")
                            .arg(QString::fromLatin1(name), QString::number(declaredOn[program]));
        declaredOn[program] = index + 1;
        passwd entry;
        QByteArray buffer;
        if (!lookUp(user.constData(), 0, entry, buffer))
            return at + QStringLiteral("no user %1 is known").arg(quoted(user));
        declared[program] = KDaemonUsers::User{entry.pw_uid, entry.pw_gid, QString::fromLatin1(user)};
    }
    return QString();
}

// Why the file at `path` is no declaration, or an empty text; `missing` is
// set when there is no file at all.
QString readFile(const QByteArray& path, uid_t owner, KDaemonUsers::User* declared, bool& missing)
{
    missing = false;
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) {
        missing = errno == ENOENT;
        return missing ? QString() : QStringLiteral("it cannot be read");
    }
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a plain file");
    // As the global directives file: what anyone else could have written
    // (through the group, another name or a file of their own) is no one's
    // declaration.
    if (info.st_nlink != 1 || (info.st_uid != 0 && info.st_uid != owner) || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return QStringLiteral("it may be changed by users other than root and the installation's owner");
    if (info.st_size > MaxSize)
        return QStringLiteral("it is larger than %1 bytes").arg(MaxSize);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("it cannot be read");
    QFile file;
    struct stat opened;
    QByteArray content;
    bool read = ::fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino &&
                file.open(fd, QIODevice::ReadOnly);
    if (read) {
        content = file.read(MaxSize + 1);
        read = file.error() == QFileDevice::NoError;
        file.close();
    }
    ::close(fd);
    if (!read)
        return QStringLiteral("it cannot be read");
    if (content.size() > MaxSize)
        return QStringLiteral("it is larger than %1 bytes").arg(MaxSize);
    return readLines(content, declared);
}

// A declaration taken is looked at again at most this often (nanoseconds).
const qint64 LookInterval = 1000000000;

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

State s_own{};
std::atomic<State*> s_state{nullptr};
std::atomic<qint64 (*)()> s_clock{nullptr};

// The state for everything but inSet.
State& state()
{
    State* current = s_state.load();
    if (!current && !s_state.compare_exchange_strong(current, &s_own))
        return *current;
    return current ? *current : s_own;
}

struct Snapshot
{
    bool taken = false;
    bool valid = false;
    uid_t owner = NoUser;
    uid_t declared = NoUser;
};

// One reading, whole: `program`'s declared user with the rest.
Snapshot snapshot(const State& state, int program)
{
    Snapshot found;
    for (;;) {
        const unsigned sequence = state.sequence.load();
        const Slot& slot = state.latch[sequence & 1];
        found.taken = slot.taken.load();
        found.valid = slot.valid.load();
        found.owner = slot.owner.load();
        found.declared = program >= 0 && program < KDaemonPeer::ProgramCount ? slot.declared[program].load() : NoUser;
        if (state.sequence.load() == sequence)
            return found;
    }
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
    if (const auto clock = s_clock.load())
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

struct Taken
{
    QString dir;
    QString canonical;
    KDaemonUsers::Declaration declaration;
};

// What was taken, under the state's lock.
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
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    const KDaemonUsers::Declaration& d = taken.declaration;
    out << taken.dir << taken.canonical << d.file << quint32(d.owner) << quint32(d.ownerGroup) << d.problem;
    for (const KDaemonUsers::User& user : d.declared)
        out << quint32(user.uid) << quint32(user.gid) << user.name;
    // Without memory the last reading stays, and the next look tries again.
    char* block = static_cast<char*>(std::malloc(size_t(bytes.size())));
    if (!block)
        return takenOf(state);
    std::memcpy(block, bytes.constData(), size_t(bytes.size()));
    std::free(state.block);
    state.block = block;
    state.blockSize = size_t(bytes.size());
    publish(state, d, !etcDir.isEmpty());
    state.seen = seen;
    return taken;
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

const char* KDaemonUsers::fileName()
{
    return "kovo_daemon_users.conf";
}

KDaemonUsers::User KDaemonUsers::Declaration::user(KDaemonPeer::Program program) const
{
    if (!hasInstallation() || !isValid() || program < 0 || program >= KDaemonPeer::ProgramCount)
        return User();
    if (declared[program].uid != NoUser)
        return declared[program];
    passwd entry;
    QByteArray buffer;
    const bool known = lookUp(nullptr, owner, entry, buffer);
    return User{owner, known ? entry.pw_gid : ownerGroup,
                known ? QString::fromLocal8Bit(entry.pw_name) : QString::number(owner)};
}

QVector<uid_t> KDaemonUsers::Declaration::set(KDaemonPeer::Program program) const
{
    QVector<uid_t> users{0};
    if (owner != NoUser && owner != 0)
        users << owner;
    if (isValid() && program >= 0 && program < KDaemonPeer::ProgramCount) {
        const uid_t uid = declared[program].uid;
        if (uid != NoUser && !users.contains(uid))
            users << uid;
    }
    return users;
}

bool KDaemonUsers::Declaration::inSet(uid_t uid, KDaemonPeer::Program program) const
{
    return uid != NoUser && set(program).contains(uid);
}

KDaemonUsers::Declaration KDaemonUsers::read(const QString& etcDir)
{
    Declaration found;
    if (etcDir.isEmpty())
        return found;
    found.file = etcDir + QLatin1Char('/') + QLatin1String(fileName());
    // The owner of the directory itself, not of a link that leads to it.
    struct stat info;
    if (::stat(QFile::encodeName(etcDir).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        found.problem = QStringLiteral("%1: %2 is not a directory").arg(found.file, etcDir);
        return found;
    }
    found.owner = info.st_uid;
    found.ownerGroup = info.st_gid;
    bool missing = false;
    const QString why = readFile(QFile::encodeName(found.file), found.owner, found.declared, missing);
    if (!why.isEmpty()) {
        found.problem = found.file + QStringLiteral(": ") + why;
        for (User& user : found.declared)
            user = User();
    }
    return found;
}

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

quint64 KDaemonUsers::readings()
{
    const State* current = s_state.load();
    return current ? current->readings.load() : 0;
}

void KDaemonUsers::setClock(qint64 (*nanoseconds)())
{
    s_clock.store(nanoseconds);
}
