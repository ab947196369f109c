#include "DefaultTransportErrorHandler.h"

#include "KDOLog.h"
#include "KException.h"

DefaultTransportErrorHandler::~DefaultTransportErrorHandler() = default;

void DefaultTransportErrorHandler::connectionError(const KException& error, ConnectionContext*)
{
    KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "Transport connection error: " << error.what();
}

void DefaultTransportErrorHandler::connectionClosed(const KException& error, ConnectionContext*)
{
    KLOG(KDO, KDebug::KDBG1) << KDO_LOCATION << "Transport connection closed: " << error.what();
}
