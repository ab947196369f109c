#ifndef NCAIPCPROTOCOL_H
#define NCAIPCPROTOCOL_H

#include "KDebug.h"
#include "NCACommandType.h"
#include "NCADaemonStatus.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KJSONElement;
class KJSONRoot;
class KNamedPipe;
class KNamedPipeClient;

/// The message layer of the channels between the node agent and its sibling
/// daemons. Every message is a 4-byte signed length in host byte order and
/// that many bytes of formatted JSON: commands {"type": n}, status replies,
/// the directive query {"type": 3, "directives": [...]} and its reply, an
/// array of {"name", "value"} in ascending name order.
///
/// The requesting side connects the object to a channel and uses the forms
/// without an endpoint; the serving side passes each accepted connection.
/// Failures are thrown as KException. A read that fails on the object's own
/// client closes that client: whatever still arrives belongs to no request.
class NCAIpcProtocol
{
public:
    typedef QMap<QString, QString> DirectiveValues_t;

    enum WriteResult
    {
        Written,
        HeaderFailed,
        BodyFailed
    };

    explicit NCAIpcProtocol(KDebug::StreamId log);
    virtual ~NCAIpcProtocol();

    /// Drops any client and connects a new one to the channel within 5 seconds.
    bool connect(const QString& channelName);
    void disconnect();
    KNamedPipeClient* client() const { return _client; }

    bool sendCommand(nca::CommandType type);
    bool sendCommand(KNamedPipe* client, nca::CommandType type);
    NCADaemonStatus readResponse(int timeoutSec);
    NCADaemonStatus readResponse(KNamedPipe* endpoint, int timeoutSec);
    /// Sends a directive query and reads its reply within 5 seconds; a name
    /// given twice in the reply keeps its later value.
    DirectiveValues_t getDirectivesValue(KNamedPipe* client, const QStringList& names);
    /// Empty when the reply does not name the directive.
    QString getDirectiveValue(const QString& name);
    QString getDirectiveValue(KNamedPipe* client, const QString& name);

    bool sendResponse(const NCADaemonStatus& status);
    bool sendResponse(KNamedPipe* endpoint, const NCADaemonStatus& status);
    /// The names a directive query asks for (its "directives" array); a
    /// query without one throws KException.
    static QStringList requestedDirectives(const KJSONRoot& request);
    void sendDirectivesValue(const DirectiveValues_t& values);
    void sendDirectivesValue(KNamedPipe* endpoint, const DirectiveValues_t& values);

    bool doSendData(KNamedPipe* endpoint, const KJSONElement& element);
    QByteArray doReadData(KNamedPipe* endpoint, int timeoutSec);

    /// The formatted JSON of a status reply.
    static QByteArray statusBody(const NCADaemonStatus& status);
    /// Writes one frame (length and body in one send).
    static WriteResult writeFrame(KNamedPipe& endpoint, const QByteArray& body);

private:
    NCAIpcProtocol(const NCAIpcProtocol&) = delete;
    NCAIpcProtocol& operator=(const NCAIpcProtocol&) = delete;

    static KNamedPipe& checked(KNamedPipe* endpoint, const char* operation);

    KDebug::StreamId _log;
    KNamedPipeClient* _client;
};

#endif // NCAIPCPROTOCOL_H
