#include "KDataCacheIdSwitch.h"

#include <unistd.h>

KDataCacheIdSwitch::Calls KDataCacheIdSwitch::systemCalls()
{
    return Calls{&::setegid, &::seteuid};
}

KDataCacheIdSwitch::KDataCacheIdSwitch(const Calls& calls)
    : _calls(calls), _oldUid(::geteuid()), _oldGid(::getegid())
{
}

KDataCacheIdSwitch::~KDataCacheIdSwitch()
{
    if (_userSwitched && _calls.seteuid(_oldUid) == 0)
        _userSwitched = false;
    if (_groupSwitched)
        (void)_calls.setegid(_oldGid);
}

KDataCacheIdSwitch::Result KDataCacheIdSwitch::switchTo(uid_t uid, gid_t gid)
{
    if (_calls.setegid(gid) != 0)
        return GroupFailed;
    _groupSwitched = true;
    if (_calls.seteuid(uid) != 0) {
        if (_calls.setegid(_oldGid) == 0)
            _groupSwitched = false;
        return UserFailed;
    }
    _userSwitched = true;
    return Ok;
}

KDataCacheIdSwitch::Result KDataCacheIdSwitch::switchBack()
{
    if (_userSwitched) {
        if (_calls.seteuid(_oldUid) != 0)
            return UserFailed;
        _userSwitched = false;
    }
    if (_groupSwitched) {
        if (_calls.setegid(_oldGid) != 0)
            return GroupFailed;
        _groupSwitched = false;
    }
    return Ok;
}
