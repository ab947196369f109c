#include "SessionProtocol.h"

#include <algorithm>

qint32 PROTOCOLS_OFFSET = 0;
qint32 _c2d_id = -1;
qint32 _c2d_comp = -1;
qint32 _d2d_id = -1;
qint32 _d2d_comp = -1;
bool protocols_offset_inited = false;

void set_protocols_offset()
{
    PROTOCOLS_OFFSET = HA_OFFSET;
    _d2d_id = _d2d_comp = 65796;
    _c2d_id = _c2d_comp = 262;
    protocols_offset_inited = true;
}

qint32 get_c2d_id()
{
    return _c2d_id;
}

qint32 get_d2d_id()
{
    return _d2d_id;
}

bool is_d2d(qint32 id)
{
    return id > DAEMON_OFFSET;
}

bool is_id_compatible(qint32 id)
{
    const bool d2d = is_d2d(id);
    const qint32 current = d2d ? _d2d_id : _c2d_id;
    const qint32 compatible = d2d ? _d2d_comp : _c2d_comp;
    if (id == current || id == compatible)
        return true;
    // 64-bit difference: a peer's id near INT_MIN must not wrap into the window.
    const qint64 ahead = qint64(id) - qint64(std::max(current, compatible));
    return ahead >= 1 && ahead <= MAX_VERSION_DIFF - 1;
}
