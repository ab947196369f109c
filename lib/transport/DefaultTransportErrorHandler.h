#ifndef DEFAULTTRANSPORTERRORHANDLER_H
#define DEFAULTTRANSPORTERRORHANDLER_H

#include "TransportErrorHandler.h"

/// A transport's error handler until its owner installs one: it only logs.
class DefaultTransportErrorHandler : public TransportErrorHandler
{
public:
    ~DefaultTransportErrorHandler() override;
    void connectionError(const KException& error, ConnectionContext* context) override;
    void connectionClosed(const KException& error, ConnectionContext* context) override;
};

#endif // DEFAULTTRANSPORTERRORHANDLER_H
