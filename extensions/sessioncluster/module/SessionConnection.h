#ifndef SESSIONCONNECTION_H
#define SESSIONCONNECTION_H

#include <QtCore/QByteArray>

class Session;
struct _Host;

/// The worker process's connection to its node's session daemon
/// (`sess_cluster_globals.network_client`): making it, with the handshake
/// every new connection runs, and the one request/reply exchange that the
/// save handler and the admin functions are built on. Nothing here throws.

/// Whether the connection is up.
bool isConnected();
/// One attempt with quickConnect, else up to five, one second apart.
void establishConnection(bool quickConnect);
/// One attempt over the Unix socket / over TCP to 127.0.0.1, with handshake.
void connectToPeer(const char* socketFile, _Host* myHost);
void connectToPeerTcp(quint32 port, _Host* myHost);
/// The handshake on a freshly connected client; network failures throw KException.
bool handshake(const QByteArray& password, _Host* feedHost);
/// The high-availability directive as the engine read it.
bool haEnabled();

/// One exchange: 0 when the reply is ID_OK, else -1. With `s_sessionKey`
/// the request carries a new session of that key and `s_session`'s data.
/// `r_session` (the caller's to delete), `error_code` and `r_properties`
/// receive the reply's session, data word and properties; a failed send or
/// a missing reply gives EC_CANT_CONNECT_TO_HOST.
int genericSendReceive(qint32 s_msgID, const char* s_sessionKey, Session* s_session, Session** r_session,
                       qint32* error_code, qint32 s_properties, qint32* r_properties);
/// genericSendReceive plus the high-availability retry on
/// MP_MASTER_FAILED_RETRY and the engine's id replaced on MP_UPDATE_ID.
int genericSendReceiveWrapper(qint32 s_msgID, const char* s_sessionKey, Session* s_session, Session** r_session,
                              qint32* error_code, qint32 s_properties);

/// One take (strict: ID_TAKE_SESSION_STRICT); the taken session is the caller's.
Session* takeSessionNonBlocking(const char* key, qint32* errorCode, bool strict);
int ungetSession(const char* key);
int putSession(Session* session);
int deleteSession(const char* key);
/// The daemon's statistics text, copied into request memory (efree).
int fetchStats(char** target);

/// The request tag of every request: rand() + the process id.
qint32 requestTag();

#endif // SESSIONCONNECTION_H
