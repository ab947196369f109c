/*
 * Switches the effective ids at construction and restores them at destruction. _needRevert records
 * that a switch is in force, so dropping twice or reverting twice does nothing the second time.
 */
#include "KPrivilegesDropper.h"

#include "KDebug.h"
#include "KException.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

[[noreturn]] void throwSystemError(const char* format, unsigned long id, int error)
{
    throw KException(QString::fromLatin1(format).arg(id).arg(QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

KPrivilegesDropper::KPrivilegesDropper(uid_t uid, gid_t gid)
    : _oldUid(::geteuid())
    , _requestedUid(uid)
    , _oldGid(::getegid())
    , _requestedGid(gid)
    , _needRevert(false)
{
    dropPrivileges();
}

KPrivilegesDropper::~KPrivilegesDropper()
{
    try {
        revertToSelf();
    } catch (KException& e) {
        kDebugError(KDebug::STDERR) << e.what();
    }
}

void KPrivilegesDropper::dropPrivileges()
{
    if (_needRevert)
        return;
    // Group first: once the effective user is no longer root, the process may lack the right to
    // change its group.
    if (::setegid(_requestedGid) != 0)
        throwSystemError("Error setting effective gid to %1 (%2)", _requestedGid, errno);
    if (::seteuid(_requestedUid) != 0) {
        // Saved at once, because the setegid() below may overwrite errno.
        const int error = errno;
        (void)::setegid(_oldGid);
        throwSystemError("Error setting effective uid to %1 (%2)", _requestedUid, error);
    }
    _needRevert = true;
}

void KPrivilegesDropper::revertToSelf()
{
    if (!_needRevert)
        return;
    // User first, to regain the right to set the group. If the group step fails, _needRevert stays
    // set and a later call tries both again.
    if (::seteuid(_oldUid) != 0)
        throwSystemError("Error reverting to original uid %1 (%2)", _oldUid, errno);
    if (::setegid(_oldGid) != 0)
        throwSystemError("Error reverting to original gid %1 (%2)", _oldGid, errno);
    _needRevert = false;
}
