#include "Transport.h"

#include "DefaultTransportErrorHandler.h"
#include "KDOLog.h"
#include "TransportListener.h"
#include "TransportMessages.h"

#include <mutex>

DefaultTransportErrorHandler* const Transport::internalErrorHandler = new DefaultTransportErrorHandler;

Transport::Transport() : _messageHandler(nullptr), _errorHandler(internalErrorHandler)
{
    TransportMessages::loadCatalogue();
}

Transport::~Transport() = default;

void Transport::setMessageHandler(TransportMessageHandler* handler)
{
    _messageHandler = handler;
}

void Transport::setErrorHandler(TransportErrorHandler* handler)
{
    _errorHandler = handler;
}

void Transport::addListener(TransportListener* listener)
{
    std::lock_guard<KMutex> guard(_listenersMutex);
    _listeners.append(listener);
}

void Transport::removeListener(TransportListener* listener)
{
    std::lock_guard<KMutex> guard(_listenersMutex);
    const int index = _listeners.indexOf(listener);
    if (index >= 0)
        _listeners.remove(index);
}

void Transport::exec()
{
    std::lock_guard<KMutex> guard(_listenersMutex);
    for (TransportListener* listener : _listeners)
        listener->start();
}

void Transport::shutdown()
{
    stopAllListeners();
}

void Transport::stopAllListeners()
{
    std::lock_guard<KMutex> guard(_listenersMutex);
    KLOG(KDO, KDebug::KDBG1) << "Transport-> Stopping all listeners: " << _listeners.size();
    for (TransportListener* listener : _listeners)
        listener->stop();
    for (TransportListener* listener : _listeners)
        listener->join();
    KLOG(KDO, KDebug::KDBG1) << "Transport-> All listeners are stopped!";
}
