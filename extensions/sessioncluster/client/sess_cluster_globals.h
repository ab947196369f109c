#ifndef SESS_CLUSTER_GLOBALS_H
#define SESS_CLUSTER_GLOBALS_H

#include "KDebug.h"

#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

class KNetworkClient;
struct _Host;

/// The module's directives, bound by the engine's updaters at module start.
/// `handshake_credential` is the handshake password as text (read at module
/// start from the file `handshake_credential_file` names); empty means the
/// decimal text of DEFAULT_HANDSHAKE_CREDENTIAL.
struct sesscluster_globals_t
{
    int enable;
    char* unix_socket_filename;
    long sessd_port;
    long quick_connect_timeout;
    kovo_bool use_unix_sockets;
    long log_verbosity_level;
    long lock_timeout;
    long lock_retry_timeout;
    long log_rotation_size;
    kovo_bool ha_enabled;
    kovo_bool session_compression_enabled;
    char* handshake_credential;
    char* handshake_credential_file;
};
extern sesscluster_globals_t sesscluster_globals;

/// The process's state of the session module (zero at load).
struct _kovo_sess_cluster_globals
{
    int connected;
    int new_session;
    int graceful;
    KNetworkClient* network_client;
    /// 1 from the save handler's read until the first message is sent: only
    /// that message's failed header write is answered by a reconnection.
    int startRequest;
    _Host* thisHost;
    char temporary_key[255];
    kovo_string* currentKey;
    int ps_create_sid_nesting_level;
    QHash<int, QString>* hashEcToUserMessage;
    int session_flushed;
    int session_written;
};
extern _kovo_sess_cluster_globals sess_cluster_globals;

/// The module's log stream (standard output until module start registers its own).
extern KDebug::StreamId SC;

/// The handshake password: the configured credential, else the decimal text
/// of the default one.
QByteArray sessionHandshakePassword();

/// The file name part of a path, for the position prefix of log lines.
constexpr const char* scSourceFileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

/// The position prefix of the module's log lines: "[", file, ":", line, "(", function, ")", "]".
#define SC_POSITION "[" << scSourceFileName(__FILE__) << ":" << __LINE__ << "(" << __FUNCTION__ << ")" << "]"

#endif // SESS_CLUSTER_GLOBALS_H
