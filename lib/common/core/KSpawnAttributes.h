#ifndef KSPAWNATTRIBUTES_H
#define KSPAWNATTRIBUTES_H

#include <csignal>
#include <spawn.h>

/// posix_spawn's attributes for a child that starts clean of its parent's
/// signal settings: no signal blocked, every one at its default (a daemon
/// blocks and ignores some in its threads). `extraFlags` (POSIX_SPAWN_SETSID,
/// say) are set beside those. Destroyed with the object.
class KSpawnAttributes
{
public:
    explicit KSpawnAttributes(short extraFlags = 0)
    {
        posix_spawnattr_init(&_attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&_attributes, &none);
        posix_spawnattr_setsigdefault(&_attributes, &all);
        posix_spawnattr_setflags(&_attributes, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }
    ~KSpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    KSpawnAttributes(const KSpawnAttributes&) = delete;
    KSpawnAttributes& operator=(const KSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
};

#endif // KSPAWNATTRIBUTES_H
