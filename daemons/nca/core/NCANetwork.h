#ifndef NCANETWORK_H
#define NCANETWORK_H

#include "KMutex.h"
#include "NCACommandType.h"
#include "NCADaemonStatus.h"

#include <QtCore/QMap>
#include <QtCore/QString>

class NCAIpcProtocol;

/// The node agent's channels to its sibling daemons, one per daemon, opened on
/// first use and kept open across exchanges. A channel whose exchange failed
/// is dropped, so nothing that still arrives on it is taken for the answer to
/// a later request; the next exchange opens a fresh one.
///
/// Every user holds MUTEX for a whole exchange (command and reply), so each
/// channel carries one request and its answer at a time.
class NCANetwork
{
public:
    enum DAEMON
    {
        APD = 0,
        TASKD = 1,
        EVENTD = 2,
        SESSD = 3,
        STATSD = 5
    };

    static NCANetwork& get();
    static KMutex MUTEX;

    /// The id of a daemon name ("apd", "taskd", "eventd", "sessd", "statsd"), -1 for others.
    int getDaemon(const QString& name) const;
    /// The id whose channel name this is, -1 for none.
    int daemonFromChannel(const QString& channelName) const;

    /// Sends a command without reading a reply. False when the daemon cannot
    /// be reached; a channel broken since its last use is reopened once, and
    /// when that fails too it throws "Unable to establish connection to daemon '%1'".
    bool sendCommand(int daemon, nca::CommandType command);
    /// Reads a status reply; DAEMON_OFFLINE when none comes in time or it is
    /// broken. Throws when no channel can be opened.
    NCADaemonStatus readResponse(int daemon, int timeoutSec);
    /// Asks for one directive's value (empty when the daemon does not name it).
    /// False on failure, `value` unchanged. Throws when no channel can be opened.
    bool getDirectiveValue(int daemon, const QString& name, QString& value);
    /// The status query, tried a second time when the first gives DAEMON_OFFLINE.
    /// `timeout` is not used: each attempt waits 5 seconds for the reply.
    NCADaemonStatus getDaemonStatus(int daemon, int timeout);
    void closeAllConnections();

    virtual ~NCANetwork();

private:
    NCANetwork();
    NCANetwork(const NCANetwork&) = delete;
    NCANetwork& operator=(const NCANetwork&) = delete;

    NCAIpcProtocol* connection(int daemon);
    void deleteConnection(int daemon);
    NCADaemonStatus doGetDaemonStatus(int daemon, int timeoutSec);

    QMap<int, QString> _channels;
    QMap<QString, int> _daemons;
    QMap<int, NCAIpcProtocol*> _open;
};

#endif // NCANETWORK_H
