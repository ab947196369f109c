/*
 * Starts a connection with all frame counters at zero and a four-byte read buffer, and frees the
 * handle int at the end.
 */
#include "AbstractUnixConnectionContext.h"

AbstractUnixConnectionContext::AbstractUnixConnectionContext(int* fdHandle, ConnectionType type,
                                                             const QUuid& parentId)
    : ConnectionContext(fdHandle, type, parentId),
      _readLength(0),
      _readOffset(0),
      _writeLength(0),
      _writeOffset(0),
      _readBuffer(4, '\0'),
      _pollIndex(-1),
      _state(Connected)
{
}

AbstractUnixConnectionContext::~AbstractUnixConnectionContext()
{
    // Deleting through int* matches how the handle was allocated.
    delete static_cast<int*>(_handle);
    _handle = nullptr;
}
