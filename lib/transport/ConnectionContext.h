#ifndef CONNECTIONCONTEXT_H
#define CONNECTIONCONTEXT_H

#include "KException.h"

#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>

/// The record of one transport connection: its handle, byte counters, peer
/// and the id of the listener that accepted it.
class ConnectionContext
{
public:
    enum ConnectionType
    {
        NAMED_PIPE = 0,
        TCP_SOCKET = 1,
        UNIX_DOMAIN_SOCKET = 2
    };

    /// Throws KException "got a null Uuid as parent Id" for a null parent id.
    ConnectionContext(void* handle, ConnectionType type, const QUuid& parentId);
    virtual ~ConnectionContext();

    void* handle() const { return _handle; }
    void setHandle(void* handle) { _handle = handle; }
    qint64 bytesReceived() const { return _bytesReceived; }
    qint64 totalBytesReceived() const { return _totalBytesReceived; }
    qint64 bytesSent() const { return _bytesSent; }
    qint64 totalBytesSent() const { return _totalBytesSent; }
    const QHostAddress& peer() const { return _peer; }
    void setPeer(const QHostAddress& peer) { _peer = peer; }
    const KException& lastError() const { return _lastError; }
    ConnectionType connectionType() const { return _connectionType; }
    const QUuid& parentId() const { return _parentUuid; }

protected:
    void* _handle;
    qint64 _bytesReceived;
    qint64 _totalBytesReceived;
    qint64 _bytesSent;
    qint64 _totalBytesSent;
    QHostAddress _peer;
    KException _lastError;
    ConnectionType _connectionType;
    QUuid _parentUuid;

private:
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;
};

#endif // CONNECTIONCONTEXT_H
