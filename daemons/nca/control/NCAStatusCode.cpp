/*
 * Maps a status code to its fixed log name through a constant table indexed by the code's number,
 * with a range check in front of the lookup.
 */
#include "NCAStatusCode.h"

namespace nca
{
// The table is positional: entry n must be the name of the enumerator with value n, so a new code
// needs its name at the same index. For example, 6 gives "DAEMON_OFFLINE" and 20, the last index,
// gives "STATUS_PENDING_DISABLE".
QByteArray getStatusCodeAsString(StatusCode code)
{
    // Constant data: no initialisation order or threading concerns.
    static const char* const names[] = {"STATUS_OK",
                                        "STATUS_ERROR",
                                        "STATUS_DB_CONNECT_ERROR",
                                        "STATUS_RESTART_REQUIRED",
                                        "DIRECTIVE_MISMATCH",
                                        "DIRECTIVE_MISSING",
                                        "DAEMON_OFFLINE",
                                        "STATUS_SHUTTING_DOWN",
                                        "STATUS_STARTING_UP",
                                        "EXTENSION_MISSING",
                                        "EXTENSION_NOT_LOADED",
                                        "EXTENSION_NOT_INSTALLED",
                                        "STATUS_DISCONNECTING_CLUSTER",
                                        "STATUS_RELOADING",
                                        "STATUS_DISABLING_SERVER",
                                        "STATUS_DISABLED",
                                        "STATUS_SERVER_RESTARTING",
                                        "STATUS_FORCED_REMOVED",
                                        "STATUS_REDEPLOYING_CLUSTER_APPS",
                                        "STATUS_PENDING_REMOVAL",
                                        "STATUS_PENDING_DISABLE"};
    const int value = int(code);
    // The table's size is cast to int to keep the comparison signed. With 21 entries, -1 and 21
    // both end in "STATUS_UNKNOWN".
    if (value < 0 || value >= int(sizeof(names) / sizeof(names[0])))
        return QByteArrayLiteral("STATUS_UNKNOWN");
    return QByteArray(names[value]);
}
} // namespace nca
