#include "ConnectionContext.h"

ConnectionContext::ConnectionContext(void* handle, ConnectionType type, const QUuid& parentId)
    : _handle(handle),
      _bytesReceived(0),
      _totalBytesReceived(0),
      _bytesSent(0),
      _totalBytesSent(0),
      _lastError(QString()),
      _connectionType(type),
      _parentUuid(parentId)
{
    if (parentId.isNull())
        throw KException(QStringLiteral("got a null Uuid as parent Id"), __FILE__, __LINE__);
}

ConnectionContext::~ConnectionContext() = default;
