#ifndef KDATACACHEIDSWITCH_H
#define KDATACACHEIDSWITCH_H

#include <sys/types.h>

/// Scope guard of module start-up: switches the process's effective group,
/// then user, to the web server's, and back (user first). Each step says
/// which call failed, since module start reports each one in its own words.
/// Whatever was switched and not yet switched back is switched back when the
/// guard ends, so a half-done switch never leaves the process with the web
/// server's group.
class KDataCacheIdSwitch
{
public:
    enum Result
    {
        Ok,
        GroupFailed,
        UserFailed
    };
    /// The system calls, replaceable so that tests can make one fail.
    struct Calls
    {
        int (*setegid)(gid_t);
        int (*seteuid)(uid_t);
    };
    static Calls systemCalls();

    explicit KDataCacheIdSwitch(const Calls& calls = systemCalls());
    ~KDataCacheIdSwitch();
    KDataCacheIdSwitch(const KDataCacheIdSwitch&) = delete;
    KDataCacheIdSwitch& operator=(const KDataCacheIdSwitch&) = delete;

    /// Group first; a failing user switch puts the group back at once.
    Result switchTo(uid_t uid, gid_t gid);
    /// User first, then group.
    Result switchBack();

private:
    Calls _calls;
    uid_t _oldUid;
    gid_t _oldGid;
    bool _userSwitched = false;
    bool _groupSwitched = false;
};

#endif // KDATACACHEIDSWITCH_H
