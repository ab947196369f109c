#ifndef KPRIVILEGESDROPPER_H
#define KPRIVILEGESDROPPER_H

#include <sys/types.h>

/// Scope guard: switches the process's effective group and then user to the
/// given ids, and back (user first) when it ends. Real and saved ids stay, so
/// a process started as root can switch back. Effective ids belong to the
/// whole process: every thread acts with them while the guard lives.
class KPrivilegesDropper
{
public:
    /// Throws KException when the switch fails.
    KPrivilegesDropper(uid_t uid, gid_t gid);
    /// Switches back; a failure is logged on standard error, never thrown.
    ~KPrivilegesDropper();

    void dropPrivileges();
    void revertToSelf();

private:
    KPrivilegesDropper(const KPrivilegesDropper&) = delete;
    KPrivilegesDropper& operator=(const KPrivilegesDropper&) = delete;

    uid_t _oldUid;
    uid_t _requestedUid;
    gid_t _oldGid;
    gid_t _requestedGid;
    bool _needRevert;
};

#endif // KPRIVILEGESDROPPER_H
