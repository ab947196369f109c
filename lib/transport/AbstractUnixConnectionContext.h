#ifndef ABSTRACTUNIXCONNECTIONCONTEXT_H
#define ABSTRACTUNIXCONNECTIONCONTEXT_H

#include "ConnectionContext.h"
#include "KMutex.h"
#include "NetworkClient.h"

#include <QtCore/QList>

/// A connection of the server-side socket transport: the descriptor behind
/// the handle, the state of the frame being read and of the one being
/// written, and the queue of messages waiting to go out. Owned by the
/// transport once handed to it; destroying it frees the handle int (the
/// transport closes the descriptor).
class AbstractUnixConnectionContext : public ConnectionContext
{
public:
    enum State
    {
        Connected = 1
    };

    /// Takes ownership of `fdHandle`, a separately allocated int holding the descriptor.
    AbstractUnixConnectionContext(int* fdHandle, ConnectionType type, const QUuid& parentId);
    ~AbstractUnixConnectionContext() override;

    int fd() const { return *static_cast<int*>(_handle); }

    qint32 _readLength;
    qint32 _readOffset;
    qint32 _writeLength;
    qint32 _writeOffset;
    QByteArray _readBuffer;
    qint32 _pollIndex;
    QList<CommMessage> _sendQueue;
    KMutex _sendQueueMutex;
    qint32 _state;

    // The transport's read and write update the counters of the base record.
    friend class UnixTransport;
};

#endif // ABSTRACTUNIXCONNECTIONCONTEXT_H
