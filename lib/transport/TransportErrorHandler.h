#ifndef TRANSPORTERRORHANDLER_H
#define TRANSPORTERRORHANDLER_H

#include "TransportEventHandler.h"

class ConnectionContext;
class KException;

/// Told of the failures of the transport's loop: network failures as closes,
/// any other as errors. The base ignores both.
class TransportErrorHandler : public TransportEventHandler
{
public:
    virtual ~TransportErrorHandler() = default;
    virtual void connectionError(const KException&, ConnectionContext*) {}
    virtual void connectionClosed(const KException&, ConnectionContext*) {}
};

#endif // TRANSPORTERRORHANDLER_H
