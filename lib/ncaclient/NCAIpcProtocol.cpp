/*
 * Exchanges length-prefixed JSON messages over named pipes, for both the asking and the answering
 * side. Commands, directive queries and replies are built as JSON and go out through doSendData
 * and writeFrame; replies come back through doReadData and are then parsed. The overloads without
 * an endpoint pass on the object's own client, which connect creates and disconnect deletes.
 * Messages carry no request number, so a reply is matched to its request only by order: read each
 * reply before sending the next request on the same connection.
 */
#include "NCAIpcProtocol.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KNamedPipeClient.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
const qint64 ConnectTimeoutSec = 5;
const int DirectivesTimeoutSec = 5;
const qint64 WriteTimeoutMs = 3000;

/// The element printed formatted, as bytes.
QByteArray formatted(const KJSONElement& element)
{
    // formatRaw hands over a C buffer that the caller must free; the byte array holds its own
    // copy, so the buffer can go before the return.
    char* text = element.formatRaw(true);
    const QByteArray bytes(text);
    std::free(text);
    return bytes;
}

/// The members of a status reply, in their order on the wire.
void appendStatus(KJSONElement& reply, const NCADaemonStatus& status)
{
    reply.append(QStringLiteral("statusCode"), int(status.statusCode));
    reply.append(QStringLiteral("customStatusCode"), int(status.customStatusCode));
    reply.append(QStringLiteral("customStatusString"), status.customStatusString);
}
} // namespace

NCAIpcProtocol::NCAIpcProtocol(KDebug::StreamId log) : _log(log), _client(nullptr) {}

NCAIpcProtocol::~NCAIpcProtocol()
{
    disconnect();
}

// Returns false when the channel cannot be reached. No client is left then, so a later call
// without an endpoint throws from checked.
bool NCAIpcProtocol::connect(const QString& channelName)
{
    disconnect();
    _client = new KNamedPipeClient(QFile::encodeName(channelName).constData(), QByteArray(), _log);
    if (_client->connect(ConnectTimeoutSec))
        return true;
    // The error and the path are read from the client, so this has to come before disconnect
    // deletes it.
    if (_client->lastError() == ENAMETOOLONG)
        KLOG(_log, KDebug::KERROR) << "Socket path does not fit a socket address:" << _client->path();
    disconnect();
    return false;
}

void NCAIpcProtocol::disconnect()
{
    if (!_client)
        return;
    _client->disconnect();
    delete _client;
    // Cleared so that a repeated call, such as the destructor's after a failed read, does nothing,
    // and so that checked can tell that there is no client.
    _client = nullptr;
}

// Turns a null endpoint into a KException that names the calling operation. It tests only the
// pointer, not whether the pipe is still connected.
KNamedPipe& NCAIpcProtocol::checked(KNamedPipe* endpoint, const char* operation)
{
    if (!endpoint)
        throw KException(QStringLiteral("%1: client not connected. NULL connection").arg(QLatin1String(operation)));
    return *endpoint;
}

// Static, so the server thread can build a status reply and send it with writeFrame without having
// a protocol object.
QByteArray NCAIpcProtocol::statusBody(const NCADaemonStatus& status)
{
    KJSONRoot root(KJSONElement::Object);
    KJSONElement reply = root.toElement();
    appendStatus(reply, status);
    return formatted(reply);
}

NCAIpcProtocol::WriteResult NCAIpcProtocol::writeFrame(KNamedPipe& endpoint, const QByteArray& body)
{
    const qint32 length = body.size();
    // Left uninitialized because the two copies below fill every byte: a body of 20 bytes makes a
    // frame of 24, 4 for the length and 20 for the text.
    QByteArray frame(int(sizeof(length)) + body.size(), Qt::Uninitialized);
    std::memcpy(frame.data(), &length, sizeof(length));
    std::memcpy(frame.data() + sizeof(length), body.constData(), size_t(body.size()));
    quint64 written = 0;
    // One send: the reader gets header and body together.
    if (!endpoint.write(frame.constData(), quint64(frame.size()), written, WriteTimeoutMs) ||
        written < sizeof(length))
        return HeaderFailed;
    // For that 24-byte frame, a successful write that reports 3 bytes is HeaderFailed above, 10
    // bytes is BodyFailed and 24 is Written.
    return written == quint64(frame.size()) ? Written : BodyFailed;
}

// Returns true or throws; false is never returned, so callers need to handle only the exception.
bool NCAIpcProtocol::doSendData(KNamedPipe* endpoint, const KJSONElement& element)
{
    KNamedPipe& pipe = checked(endpoint, "doSendData");
    const QByteArray body = formatted(element);
    KLOG(_log, KDebug::KDBG3) << "Sending command:" << body;
    switch (writeFrame(pipe, body)) {
    case HeaderFailed:
        throw KException(QStringLiteral("Failed to send message header to %1. %2")
                             .arg(QFile::decodeName(pipe.path()), pipe.getLastErrorString()));
    case BodyFailed:
        throw KException(QStringLiteral("Failed to send message body to %1. %2")
                             .arg(QFile::decodeName(pipe.path()), pipe.getLastErrorString()));
    case Written:
        break;
    }
    KLOG(_log, KDebug::KDBG3) << "Command sent successfully";
    return true;
}

QByteArray NCAIpcProtocol::doReadData(KNamedPipe* endpoint, int timeoutSec)
{
    KNamedPipe& pipe = checked(endpoint, "doReadData");
    KLOG(_log, KDebug::KDBG3) << "Reading data...";
    QByteArray header;
    QByteArray body;
    // The timeout is passed to the header read and again to the body read, so a slow reply may
    // take up to about twice timeoutSec.
    bool ok = pipe.readMsg(sizeof(qint32), header, timeoutSec);
    if (ok) {
        KLOG(_log, KDebug::KDBG3) << "Read reply header";
        qint32 length = 0;
        std::memcpy(&length, header.constData(), sizeof(length));
        KLOG(_log, KDebug::KDBG3) << "Waiting for reply body...";
        // A negative length widens to a size above the limit and fails there.
        ok = pipe.readMsg(quint64(qint64(length)), body, timeoutSec);
    }
    if (!ok) {
        // Built before the disconnect below, because pipe refers to the client that is deleted
        // there and must not be used afterwards.
        const QString message = QStringLiteral("Failed to read message from %1. %2")
                                    .arg(QFile::decodeName(pipe.path()), pipe.getLastErrorString());
        // Only the object's own client is closed here. An endpoint passed in by a serving side
        // belongs to its caller, who has to close it after the exception.
        if (endpoint == _client)
            disconnect();
        throw KException(message);
    }
    KLOG(_log, KDebug::KDBG3) << "Received reply body";
    KLOG(_log, KDebug::KDBG3) << pipe.path() << "replied with:" << body;
    return body;
}

bool NCAIpcProtocol::sendCommand(nca::CommandType type)
{
    return sendCommand(_client, type);
}

bool NCAIpcProtocol::sendCommand(KNamedPipe* client, nca::CommandType type)
{
    checked(client, "sendCommand");
    KJSONRoot root(KJSONElement::Object);
    KJSONElement command = root.toElement();
    command.append(QStringLiteral("type"), int(type));
    return doSendData(client, command);
}

NCADaemonStatus NCAIpcProtocol::readResponse(int timeoutSec)
{
    return readResponse(_client, timeoutSec);
}

NCADaemonStatus NCAIpcProtocol::readResponse(KNamedPipe* endpoint, int timeoutSec)
{
    checked(endpoint, "readResponse");
    // A body that is not JSON throws here, after the whole frame has been consumed, so unlike a
    // failed read it does not close the client.
    const KJSONRoot root(doReadData(endpoint, timeoutSec));
    const KJSONElement reply = root.toElement();
    NCADaemonStatus status;
    status.customStatusString = reply.namedObject(QStringLiteral("customStatusString")).toString();
    status.statusCode = reply.namedObject(QStringLiteral("statusCode")).toInt();
    status.customStatusCode = reply.namedObject(QStringLiteral("customStatusCode")).toInt();
    return status;
}

// Sends a request such as {"type": 3, "directives": ["a", "b"]} and collects the reply by name. A
// name that the reply leaves out is missing from the map, which is how a caller can tell it from a
// directive with an empty value.
NCAIpcProtocol::DirectiveValues_t NCAIpcProtocol::getDirectivesValue(KNamedPipe* client, const QStringList& names)
{
    checked(client, "getDirectivesValue");
    KJSONRoot query(KJSONElement::Object);
    KJSONElement request = query.toElement();
    request.append(QStringLiteral("type"), int(nca::CMD_GET_DIRECTIVES));
    request.append(QStringLiteral("directives"), names);
    doSendData(client, request);

    const KJSONRoot root(doReadData(client, DirectivesTimeoutSec));
    const KJSONElement reply = root.toElement();
    if (!reply.isArray())
        throw KException(QStringLiteral("Directive reply is not an array"));
    DirectiveValues_t values;
    // Walked once: finding an item by its index walks the array from its start.
    KJSONElement items = reply;
    // The parent element is asked for the next child, so the walk has to stay on the same items
    // object; an item that is not ok marks the end.
    for (KJSONElement item = items.firstChild(); item.isOk(); item = items.nextChild())
        values.insert(item.namedObject(QStringLiteral("name")).toString(),
                      item.namedObject(QStringLiteral("value")).toString());
    return values;
}

QString NCAIpcProtocol::getDirectiveValue(const QString& name)
{
    return getDirectiveValue(_client, name);
}

QString NCAIpcProtocol::getDirectiveValue(KNamedPipe* client, const QString& name)
{
    checked(client, "getDirectiveValue");
    // The map lookup gives an empty string for an absent name, so here an unknown directive and an
    // empty one look the same.
    return getDirectivesValue(client, QStringList(name)).value(name);
}

bool NCAIpcProtocol::sendResponse(const NCADaemonStatus& status)
{
    return sendResponse(_client, status);
}

bool NCAIpcProtocol::sendResponse(KNamedPipe* endpoint, const NCADaemonStatus& status)
{
    checked(endpoint, "sendResponse");
    KJSONRoot root(KJSONElement::Object);
    KJSONElement reply = root.toElement();
    appendStatus(reply, status);
    return doSendData(endpoint, reply);
}

// Reads on the serving side what getDirectivesValue sends, keeping the order and any repeated
// names.
QStringList NCAIpcProtocol::requestedDirectives(const KJSONRoot& request)
{
    KJSONElement names = request.toElement().namedObject(QStringLiteral("directives"));
    QStringList result;
    // Walked once: finding an item by its index walks the array from its
    // start, and a request may name many directives.
    result.reserve(names.arraySize());
    for (KJSONElement item = names.firstChild(); item.isOk(); item = names.nextChild())
        result << item.toString();
    return result;
}

void NCAIpcProtocol::sendDirectivesValue(const DirectiveValues_t& values)
{
    sendDirectivesValue(_client, values);
}

void NCAIpcProtocol::sendDirectivesValue(KNamedPipe* endpoint, const DirectiveValues_t& values)
{
    checked(endpoint, "sendDirectivesValue");
    KJSONRoot root(KJSONElement::Array);
    KJSONElement array = root.toElement();
    // The map is walked in key order, so b=2 and a=1 go out as [{"name": "a", "value": "1"},
    // {"name": "b", "value": "2"}]. An empty map sends an empty array, which the asking side
    // accepts as a reply without values.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        KJSONElement entry = KJSONElement::createObject(QString());
        entry.append(QStringLiteral("name"), it.key());
        entry.append(QStringLiteral("value"), it.value());
        array.arrayAppend(entry);
    }
    KLOG(_log, KDebug::KDBG3) << "Sending directives:" << formatted(array);
    doSendData(endpoint, array);
}
