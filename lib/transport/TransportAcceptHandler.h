#ifndef TRANSPORTACCEPTHANDLER_H
#define TRANSPORTACCEPTHANDLER_H

#include "TransportEventHandler.h"

class ConnectionContext;

/// Vets each accepted connection on the listener's thread; the base takes all.
class TransportAcceptHandler : public TransportEventHandler
{
public:
    virtual ~TransportAcceptHandler() = default;
    virtual bool acceptConnection(ConnectionContext*) { return true; }
};

#endif // TRANSPORTACCEPTHANDLER_H
