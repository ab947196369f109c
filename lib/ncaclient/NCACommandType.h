#ifndef NCACOMMANDTYPE_H
#define NCACOMMANDTYPE_H

namespace nca
{
/// The command number in the "type" member of every request on a channel.
enum CommandType
{
    CMD_STATUS = 0,
    CMD_GRACEFUL_SHUTDOWN = 1,
    CMD_RELOAD_CONFIG = 2,
    CMD_GET_DIRECTIVES = 3,
    CMD_VHOST_ADDED = 4,
    CMD_CALC_DATACACHE_SIZE = 5,
    CMD_DISK_DATACACHE_CLEARED = 6,
    CMD_SHM_DATACACHE_CLEARED = 7,
    CMD_PAGECACHE_CLEARED = 8,
    CMD_VHOST_MODIFIED = 9,
    CMD_VHOST_MISSING = 10
};
} // namespace nca

#endif // NCACOMMANDTYPE_H
