#include "KSharedMutex.h"

#include <atomic>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

namespace {
enum State : quint32 { Unset = 0, Initialising = 1, Ready = 2 };
const int SpinTries = 1000;

// Whether the mutex's word says that someone holds it, read without writing.
inline bool looksHeld(pthread_mutex_t& mutex)
{
#ifdef __GLIBC__
    return __atomic_load_n(&mutex.__data.__lock, __ATOMIC_RELAXED) != 0;
#else
    (void)mutex;
    return false;
#endif
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

struct KSharedMutex::Shared
{
    std::atomic<quint32> state;
    pthread_mutex_t mutex;
};

static_assert(std::atomic<quint32>::is_always_lock_free, "the state is shared between processes");

KSharedMutex::KSharedMutex(const char* name)
{
    Shared* shared = nullptr;
    if (_allocator.create(name, sizeof(Shared))) {
        shared = static_cast<Shared*>(_allocator.baseAddress());
        // Claimed as the others claim a file whose creator died: a process
        // that timed out waiting may have set the lock up (and taken it).
        quint32 expected = Unset;
        if (shared->state.compare_exchange_strong(expected, Initialising, std::memory_order_acq_rel))
            initialise(shared);
    } else if (_allocator.attach(name)) {
        shared = static_cast<Shared*>(_allocator.offsetToPtr(0, long(sizeof(Shared))));
        if (!shared) {
            _error = QStringLiteral("the lock file %1 is too short").arg(QString::fromLocal8Bit(_allocator.getFilename()));
            return;
        }
    } else {
        _error = _allocator.errorString();
        if (_allocator.error() == KMMapAllocator::KMMapAllocator_CorruptFile)
            _error += QStringLiteral(": delete %1 (with its users stopped) to have it made anew")
                          .arg(QString::fromLocal8Bit(_allocator.getFilename()));
        return;
    }
    _shared = shared;
    if (!waitUntilReady())
        _shared = nullptr;
}

KSharedMutex::~KSharedMutex() = default;

void KSharedMutex::initialise(Shared* shared)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    shared->state.store(Ready, std::memory_order_release);
}

bool KSharedMutex::waitUntilReady()
{
    // The creator sets the mutex up right after making the file; a creator
    // that died before it did leaves the file to the next process to set up.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (_shared->state.load(std::memory_order_acquire) == Ready)
            return true;
        usleep(1000);
    }
    quint32 expected = Unset;
    if (_shared->state.compare_exchange_strong(expected, Initialising, std::memory_order_acq_rel)) {
        initialise(_shared);
        return true;
    }
    if (_shared->state.load(std::memory_order_acquire) == Ready)
        return true;
    _error = QStringLiteral("the lock in %1 was never set up").arg(QString::fromLocal8Bit(_allocator.getFilename()));
    return false;
}

bool KSharedMutex::acquire()
{
    if (!_shared)
        return false;
    // A lock file shortened under the mapping would kill the process at the
    // first touch: such a lock is given up for good instead.
    if (!_allocator.checkMapping()) {
        _shared = nullptr;
        _damaged = true;
        _error = QStringLiteral("Lock file %1 was shortened").arg(QString::fromLocal8Bit(_allocator.getFilename()));
        return false;
    }
    // Holders keep it for a short while: a few tries before sleeping save
    // the sleep and the wake-up that a busy lock otherwise costs each turn.
    int rc = pthread_mutex_trylock(&_shared->mutex);
    for (int spin = 0; rc == EBUSY && spin < SpinTries; ++spin) {
        // Watched by reading until it looks free: a try writes the lock's
        // cache line and slows the holder's release.
        while (looksHeld(_shared->mutex) && ++spin < SpinTries)
            cpuRelax();
        rc = pthread_mutex_trylock(&_shared->mutex);
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&_shared->mutex);
    if (rc == 0)
        return true;
    if (rc == EOWNERDEAD) {
        // Its holder died: the lock is ours, and usable again by everyone.
        pthread_mutex_consistent(&_shared->mutex);
        return true;
    }
    _error = QString::fromLocal8Bit(strerror(rc));
    return false;
}

void KSharedMutex::release()
{
    if (_shared)
        pthread_mutex_unlock(&_shared->mutex);
}
