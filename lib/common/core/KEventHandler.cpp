#include "KEventHandler.h"

KEventHandler::KEventHandler(KEventDispatcher* dispatcher) : _dispatcher(dispatcher) {}

KEventHandler::~KEventHandler()
{
    getDispatcher()->disconnectAll(this);
}

KEventDispatcher* KEventHandler::getDispatcher() const
{
    return _dispatcher ? _dispatcher : KEventDispatcher::get();
}

int KEventHandler::newId()
{
    return getDispatcher()->newId();
}
