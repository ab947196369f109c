#ifndef NCASTATUSCODE_H
#define NCASTATUSCODE_H

#include <QtCore/QByteArray>

namespace nca
{
/// The states of a node and of its daemons: stored in NCA_NODES.STATUS_CODE
/// and carried by the daemons' status replies.
enum StatusCode
{
    STATUS_OK = 0,
    STATUS_ERROR = 1,
    STATUS_DB_CONNECT_ERROR = 2,
    STATUS_RESTART_REQUIRED = 3,
    DIRECTIVE_MISMATCH = 4,
    DIRECTIVE_MISSING = 5,
    DAEMON_OFFLINE = 6,
    STATUS_SHUTTING_DOWN = 7,
    STATUS_STARTING_UP = 8,
    EXTENSION_MISSING = 9,
    EXTENSION_NOT_LOADED = 10,
    EXTENSION_NOT_INSTALLED = 11,
    STATUS_DISCONNECTING_CLUSTER = 12,
    STATUS_RELOADING = 13,
    STATUS_DISABLING_SERVER = 14,
    STATUS_DISABLED = 15,
    STATUS_SERVER_RESTARTING = 16,
    STATUS_FORCED_REMOVED = 17,
    STATUS_REDEPLOYING_CLUSTER_APPS = 18,
    STATUS_PENDING_REMOVAL = 19,
    STATUS_PENDING_DISABLE = 20
};

/// The code's fixed name for log lines; "STATUS_UNKNOWN" for any value
/// outside the list (daemons answer with values of their own). Any thread.
QByteArray getStatusCodeAsString(StatusCode code);
} // namespace nca

#endif // NCASTATUSCODE_H
