#ifndef SESSIONWIRE_H
#define SESSIONWIRE_H

#include <QtCore/QtGlobal>

class KNetworkClient;
class Message;

/// The frames of the session-daemon protocol on the module's connection
/// (`sess_cluster_globals.network_client`): a 28-byte header of seven
/// big-endian words (id, data, key length, data length, extra data,
/// properties, reserved), the key, then the data, compressed with Qt's
/// qCompress when the session-compression directive is on.

/// Writes the whole frame: 0, or -1 (connection shut down, warning logged).
/// A failed header write of the first message of a request reconnects once;
/// when that finds no daemon the request ends with the fatal error "Can't
/// connect to KovoSessionManager".
int sendMessage(Message* message);
/// The next message with a new session (both the caller's), or null when the
/// connection was lost or the peer sent a header it cannot mean (a length
/// beyond the limits of SessionProtocol.h, corrupt compressed data).
Message* receiveMessage();

/// Closes the connection; throws nothing.
void SHUTDOWN(KNetworkClient* network_client);

/// How sendMessage makes the connection again: the connection code installs
/// its `establishConnection(false)` here. Without one there is no second try.
typedef void (*SessionReconnectFunction)();
void setSessionReconnectFunction(SessionReconnectFunction function);

#endif // SESSIONWIRE_H
