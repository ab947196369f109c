// Every fuzz target runs with a $TMPDIR of its own: a folder made in the
// temporary directory before anything else runs, so that every temporary
// folder, file and semaphore key file of the target lands in it. It goes, with
// the System V semaphores keyed anywhere in it, at every end the process can
// catch: a normal exit (atexit), SIGTERM, SIGINT, SIGHUP, SIGQUIT and the
// crash signals. The handlers are put in place at the first input, after the
// fuzz engine's and the sanitizers' own (linked with --wrap of the input
// entry point), clean up, then pass the signal on to the handler before them,
// so the engine still saves the crashing input. What no handler sees
// (SIGKILL, the engine's own _Exit on a time-out or an out-of-memory) the
// target's next start removes: a marker beside the folder names it and the
// pid that made it, and a marker whose process is gone is swept with it.
//
// The handlers make system calls on memory kept here only: Qt, the heap and
// the program's statics may be in any state by then. The process may also
// have used up its descriptors: two are kept spare from the start and given
// back for the removal, which holds no more than two open at a time. A
// folder that still stands after it keeps its marker, for the next start. A
// signal that comes while another thread is removing the folder (the atexit
// handler, or a handler for another signal) waits for it to finish, so that
// the process does not end halfway through.
#include "FuzzLeftovers.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{
constexpr int MaxDepth = 24;
constexpr int MaxPasses = 16;
constexpr size_t PathSize = 4096;
constexpr size_t ListingSize = 4096;
constexpr size_t NameSize = 256;

char g_folder[PathSize];
char g_marker[PathSize];
// 0 before the folder's removal, CleanedUp after it, the id of the thread at
// it meanwhile.
constexpr long CleanedUp = -1;
std::atomic<long> g_cleaner{0};
struct sigaction g_previous[NSIG];
// The removal's listing; removeSemaphoresKeyedIn, which may run beside it,
// reads into a buffer of its own.
char g_listing[ListingSize];
// Per depth below the top of a removal: the name of the folder entered
// there, the passes over it that entered nothing, and how many of its
// folders could not go (each pass passes over that many).
char g_entered[MaxDepth][NameSize];
int g_passes[MaxDepth];
int g_stuck[MaxDepth];
/// A descriptor kept for the removal (on the folder itself, so that it is
/// known for its own when given back, whatever the program closed since).
struct Spare
{
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    void take(const char* folder)
    {
        struct stat info;
        fd = ::open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::fstat(fd, &info) == 0) {
            device = info.st_dev;
            inode = info.st_ino;
        }
    }
    void giveBack()
    {
        struct stat info;
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode)
            ::close(fd);
        fd = -1;
    }
};
Spare g_spares[2];
const char KeyPrefix[] = "ksemfile_";
const char IdSuffix[] = "_semid";

struct Dirent64
{
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool isKeyFile(const char* name)
{
    const size_t length = std::strlen(name);
    return std::strncmp(name, KeyPrefix, sizeof KeyPrefix - 1) == 0
           && !(length >= sizeof IdSuffix - 1 && std::strcmp(name + length - (sizeof IdSuffix - 1), IdSuffix) == 0);
}

/// The number the id file `name` below `dir` holds; -1 when none.
int recordedId(int dir, const char* name)
{
    char idName[512];
    const size_t length = std::strlen(name);
    if (length + sizeof IdSuffix > sizeof idName)
        return -1;
    std::memcpy(idName, name, length);
    std::memcpy(idName + length, IdSuffix, sizeof IdSuffix);
    const int fd = ::openat(dir, idName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long id = 0;
    ssize_t i = 0;
    for (; i < n && i < 11 && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + (text[i] - '0');
    return i > 0 && id < (1L << 31) ? int(id) : -1;
}

/// The semaphore of the key file `name` below `dir`, when its id file names
/// the one its key finds: the key (ftok's: the inode's low bits) alone may
/// well be another process's.
void removeSemaphoreOf(int dir, const char* name)
{
    struct stat info;
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return;
    const key_t key = key_t((1u << 24) | ((unsigned(info.st_dev) & 0xffu) << 16) | (unsigned(info.st_ino) & 0xffffu));
    const int id = ::semget(key, 0, 0);
    if (id >= 0 && recordedId(dir, name) == id)
        ::semctl(id, 0, IPC_RMID);
}

/// Calls `each` for every entry of the open folder `fd`, read afresh into
/// `listing` (ListingSize bytes): a listing need not stay in step with
/// removals made while it is read.
template <typename Each> bool forEachEntry(int fd, char* listing, Each each)
{
    bool any = false;
    ::lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, listing, ListingSize)) > 0) {
        for (long at = 0; at < n;) {
            const Dirent64* entry = reinterpret_cast<const Dirent64*>(listing + at);
            at += entry->reclen;
            if (!isDotOrDotDot(entry->name)) {
                any = true;
                each(*entry);
            }
        }
    }
    return any;
}

void removeSemaphoresIn(int fd, char* listing)
{
    forEachEntry(fd, listing, [&](const Dirent64& entry) {
        if (isKeyFile(entry.name))
            removeSemaphoreOf(fd, entry.name);
    });
}

/// The next folder to enter below the open folder `fd`, in `name`, after one
/// pass over its entries that removes every other entry it can (and, at the
/// last depth, every folder that is empty); false when there is none. `any`
/// tells whether the pass found anything at all.
bool passOver(int fd, int depth, char* name, bool* any)
{
    *any = false;
    int folders = 0;
    ::lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, g_listing, ListingSize)) > 0) {
        for (long at = 0; at < n;) {
            const Dirent64* entry = reinterpret_cast<const Dirent64*>(g_listing + at);
            at += entry->reclen;
            if (isDotOrDotDot(entry->name))
                continue;
            *any = true;
            if (entry->type != DT_DIR && (::unlinkat(fd, entry->name, 0) == 0 || errno != EISDIR))
                continue;
            if (depth + 1 >= MaxDepth) {
                ::unlinkat(fd, entry->name, AT_REMOVEDIR);
                continue;
            }
            const size_t length = std::strlen(entry->name);
            if (length < NameSize && folders++ == g_stuck[depth]) {
                std::memcpy(name, entry->name, length + 1);
                return true;
            }
        }
    }
    return false;
}

/// Removes `path` with all it holds, the semaphores keyed in each folder
/// first; never follows a symbolic link. One folder is open at a time: the
/// walk goes down by name and back up by "..". True when nothing is left.
bool removeTree(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlink(path) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    int depth = 0;
    g_passes[0] = 0;
    g_stuck[0] = 0;
    removeSemaphoresIn(fd, g_listing);
    for (;;) {
        bool any = false;
        if (g_passes[depth] < MaxPasses && passOver(fd, depth, g_entered[depth], &any)) {
            const int below = ::openat(fd, g_entered[depth], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below < 0) {
                ++g_stuck[depth];
                continue;
            }
            ::close(fd);
            fd = below;
            ++depth;
            g_passes[depth] = 0;
            g_stuck[depth] = 0;
            removeSemaphoresIn(fd, g_listing);
            continue;
        }
        // Another pass while entries are left that may yet go.
        if (any && ++g_passes[depth] < MaxPasses)
            continue;
        if (depth == 0)
            break;
        // This folder is as empty as it gets: back up, and remove it there.
        const int above = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (above < 0)
            return false;
        fd = above;
        --depth;
        if (::unlinkat(fd, g_entered[depth], AT_REMOVEDIR) != 0 && errno != ENOENT)
            ++g_stuck[depth];
    }
    ::close(fd);
    return ::rmdir(path) == 0 || errno == ENOENT;
}

void removeFolder()
{
    for (Spare& spare : g_spares)
        spare.giveBack();
    if (removeTree(g_folder))
        ::unlink(g_marker);
    g_cleaner = CleanedUp;
}

void cleanUp()
{
    if (!g_folder[0])
        return;
    const long self = ::syscall(SYS_gettid);
    long cleaner = 0;
    if (g_cleaner.compare_exchange_strong(cleaner, self)) {
        removeFolder();
        return;
    }
    if (cleaner == CleanedUp)
        return;
    // Interrupted in this very thread: that removal never resumes (the signal
    // ends the process), so it starts again here.
    if (cleaner == self) {
        removeFolder();
        return;
    }
    // Another thread is at it: the process must not end before it is done.
    const timespec pause{0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000 && g_cleaner.load() != CleanedUp; ++i)
        ::nanosleep(&pause, nullptr);
}

void onExit()
{
    cleanUp();
}

void onSignal(int signal, siginfo_t* info, void* context)
{
    cleanUp();
    const struct sigaction& previous = g_previous[signal];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
        previous.sa_sigaction(signal, info, context);
    else if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        previous.sa_handler(signal);
    // The handler before returned, or there was none: the signal ends the
    // process as it would have, once this handler returns.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void installHandlers()
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
        struct sigaction previous;
        // A signal the process was told to ignore stays ignored.
        if (::sigaction(signal, nullptr, &previous) != 0
            || (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN))
            continue;
        g_previous[signal] = previous;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

/// The start of the name of this target's folder, as mkdtemp completes it.
QByteArray folderPrefix()
{
    return "kovo-fuzz-" + QByteArray(program_invocation_short_name) + '-';
}

QString markerPrefix()
{
    return QStringLiteral("kovo-fuzz-left.%1.").arg(QString::fromLocal8Bit(program_invocation_short_name));
}

/// Removes what earlier runs of this target left whose process has ended:
/// only a folder right in the temporary directory named as this target names
/// its own, this user's and no symbolic link, as a marker of this user names it.
void sweepEarlierRuns(const QDir& temp)
{
    const QString prefix = markerPrefix();
    const uid_t me = ::geteuid();
    const QByteArray tempPath = QFile::encodeName(temp.absolutePath());
    for (const QString& name : temp.entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden)) {
        bool isNumber = false;
        const qint64 pid = name.mid(prefix.size()).toLongLong(&isNumber);
        if (!isNumber || pid <= 0 || pid == ::getpid() || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        const QByteArray marker = QFile::encodeName(temp.filePath(name));
        struct stat info;
        if (::lstat(marker.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me)
            continue;
        QFile file(QFile::decodeName(marker));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray folder = file.readLine(PathSize).trimmed();
        file.close();
        const QByteArray folderName = folder.mid(folder.lastIndexOf('/') + 1);
        // A folder that does not go keeps its marker, for the next start.
        if (folder == tempPath + '/' + folderName && folderName.startsWith(folderPrefix())
            && ::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == me
            && !removeTree(folder.constData()))
            continue;
        ::unlink(marker.constData());
    }
}

/// Before main: sweeps, makes the folder and its marker, and points $TMPDIR
/// (and so every temporary path the target asks Qt or the tree for) at it.
bool takePrivateTemp()
{
    const QDir temp(QDir::tempPath());
    sweepEarlierRuns(temp);
    const QByteArray base = QFile::encodeName(temp.absolutePath()) + '/' + folderPrefix() + "XXXXXX";
    QByteArray folder = base;
    const QByteArray marker = QFile::encodeName(temp.filePath(markerPrefix() + QString::number(::getpid())));
    if (size_t(folder.size()) >= PathSize || size_t(marker.size()) >= PathSize || !::mkdtemp(folder.data())) {
        std::fprintf(stderr, "fuzz target: cannot make a temporary folder in %s\n", temp.path().toLocal8Bit().constData());
        std::abort();
    }
    QFile file(QFile::decodeName(marker));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(folder + '\n') < 0) {
        ::rmdir(folder.constData());
        std::fprintf(stderr, "fuzz target: cannot write %s\n", marker.constData());
        std::abort();
    }
    file.close();
    std::memcpy(g_folder, folder.constData(), size_t(folder.size()) + 1);
    std::memcpy(g_marker, marker.constData(), size_t(marker.size()) + 1);
    for (Spare& spare : g_spares)
        spare.take(g_folder);
    std::atexit(onExit);
    ::setenv("TMPDIR", folder.constData(), 1);
    return true;
}

const bool g_taken = takePrivateTemp();
} // namespace

void fuzzleftovers::removeSemaphoresKeyedIn(const QString& dir)
{
    const QByteArray path = QFile::encodeName(dir);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    char listing[ListingSize];
    removeSemaphoresIn(fd, listing);
    ::close(fd);
}

// The entry point the fuzz engine (or the replay main) calls, wrapped at link
// time: the first input puts the handlers in place, after the engine's own.
extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = (installHandlers(), g_taken);
    (void)installed;
    return __real_LLVMFuzzerTestOneInput(data, size);
}
