#ifndef SESSIONPROTOCOL_H
#define SESSIONPROTOCOL_H

#include <QtCore/QtGlobal>

/// The vocabulary that the session module and the session daemon share:
/// message ids, error codes, property flags, protocol ids, the frame's sizes
/// and the limits the client puts on what a peer may announce.

/// Message ids (`Message::_id`).
enum SessionMessageId : qint32
{
    ID_FAIL = 0,
    ID_OK = 1,
    ID_DEL_SESSION = 11,
    ID_TAKE_SESSION = 12,
    ID_UNTAKE_SESSION = 13,
    ID_PUT_SESSION = 14,
    ID_PUT_SESSION_REPLICATION = 15,
    ID_DEL_SESSION_REPLICATION = 16,
    ID_CLIENT_DIED = 20,
    ID_CLIENT_GOING_DOWN = 21,
    ID_FETCH_STATS = 30,
    ID_GRACEFUL_SHUTDOWN = 40,
    ID_GET_LAST_ERROR = 41,
    ID_GET_LAST_ERROR_CODE = 42,
    ID_GET_DAEMON_STATUS = 43,
    ID_RESET_LAST_ERROR = 44,
    ID_RELOAD_CONFIGURATION = 45,
    ID_GET_DAEMON_LOAD = 46,
    ID_GET_KNOWN_HOSTS = 47,
    ID_GET_SESSION_DATA = 48,
    ID_GET_SESSIONS_LIST = 49,
    ID_GET_REPLACEMENTS_LIST = 50,
    ID_GET_VERBOSITY_LEVEL = 51,
    ID_SET_VERBOSITY_LEVEL = 52,
    ID_TAKE_SESSION_STRICT = 53
};

/// Error codes: the data word of replies.
enum SessionErrorCode : qint32
{
    EC_NOTHING = 0,
    EC_UNKNOWN_ERROR = 1,
    EC_INCOMPATIBLE_ID = 2,
    EC_NOT_MASTER = 10,
    EC_NOT_BACKUP = 11,
    EC_NOT_FOUND = 20,
    EC_LOCKED = 21,
    EC_CREATE_NEW_ID = 22,
    EC_CANT_CONNECT_TO_HOST = 31,
    EC_WRONG_VERSION = 32,
    EC_STANDBY_MODE = 33
};

/// Property flags (`Message::_properties`).
enum SessionMessageProperty : qint32
{
    MP_DAEMON_TO_DAEMON = 0x1,
    MP_INTERNAL = 0x2,
    MP_UNDELIVERED = 0x4,
    MP_RELAYED_TO_MASTER = 0x10,
    MP_RELAYED_TO_BACKUP = 0x20,
    MP_BACKUP_NOTIFICATION = 0x40,
    MP_MASTER_FAILED_RETRY = 0x100,
    MP_UPDATE_ID = 0x200,
    MP_UPDATE_VERSION = 0x400,
    MP_TEMPORARY_FAILURE = 0x1000
};

// Protocol ids: a version plus an offset; ids above DAEMON_OFFSET belong to
// the daemon-to-daemon protocol.
constexpr qint32 REGULAR_OFFSET = 0;
constexpr qint32 HA_OFFSET = 255;
constexpr qint32 DAEMON_OFFSET = 65535;
constexpr qint32 MAX_VERSION_DIFF = 5;

extern qint32 PROTOCOLS_OFFSET;
extern qint32 _c2d_id;
extern qint32 _c2d_comp;
extern qint32 _d2d_id;
extern qint32 _d2d_comp;
extern bool protocols_offset_inited;

/// Sets the protocol ids (client-to-daemon 262, daemon-to-daemon 65796);
/// called once at module start.
void set_protocols_offset();
qint32 get_c2d_id();
qint32 get_d2d_id();
bool is_d2d(qint32 id);
/// Whether a peer speaking protocol `id` can be served: the current or the
/// compatible id, or up to MAX_VERSION_DIFF - 1 versions newer.
bool is_id_compatible(qint32 id);

/// Masks host addresses and ports inside compound session ids; the daemon
/// unmasks them with the same word.
constexpr quint32 MAGIC_WORD = 0x4B53434DU;

/// The frame: seven big-endian 32-bit words, then the key, then the data.
constexpr int MESSAGE_HEADER_SIZE = 28;
/// Upper bounds on the key and data lengths a received header may announce
/// (and on what the client sends): a header beyond them is a broken peer,
/// not an allocation to attempt.
constexpr qint32 MAX_MESSAGE_KEY_LENGTH = 64 * 1024;
constexpr qint32 MAX_MESSAGE_DATA_LENGTH = 64 * 1024 * 1024;
/// Upper bound on the handshake challenge a daemon may announce.
constexpr quint32 MAX_CHALLENGE_LENGTH = 4096;

/// The application-protocol name of the handshake and the type of its reply record.
constexpr const char* SESSION_CLUSTERING_PROTOCOL_NAME = "KovoSessionClustering";
/// The handshake credential used when none is configured; its decimal text
/// is the password. A daemon with an unchanged configuration expects it.
constexpr quint32 DEFAULT_HANDSHAKE_CREDENTIAL = 1381257733U;

#endif // SESSIONPROTOCOL_H
