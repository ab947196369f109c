#include "NCAEventDispatcher.h"

#include "NCAEvent.h"
#include "NCACalltraceEvent.h"
#include "NCAVHostEvent.h"

NCAEventDispatcher::NCAEventDispatcher()
    : _currentAuditId(0), _pendingConfig(nullptr), _pendingConnection(nullptr)
{
}

NCAEventDispatcher::~NCAEventDispatcher() = default;

NCAEventDispatcher* NCAEventDispatcher::get()
{
    // Never freed, like the common bus: handlers in static objects may still
    // disconnect themselves while the process exits.
    static NCAEventDispatcher* const instance = new NCAEventDispatcher;
    return instance;
}

void NCAEventDispatcher::processEvent(NCAEvent& event)
{
    event._auditId = _currentAuditId;
    KEventDispatcher::processEvent(event);
}

void NCAEventDispatcher::processEvent(NCAVHostEvent& event)
{
    event._auditId = _currentAuditId;
    KEventDispatcher::processEvent(event);
}

void NCAEventDispatcher::processEvent(NCACalltraceEvent& event)
{
    event._auditId = _currentAuditId;
    KEventDispatcher::processEvent(event);
}

void NCAEventDispatcher::processEvent(KEvent& event)
{
    KEventDispatcher::processEvent(event);
}

void NCAEventDispatcher::processPendingEvents(NCAConfig* config, KDbConnection* connection)
{
    _pendingConfig = config;
    _pendingConnection = connection;
    processPendingEvent();
}

void NCAEventDispatcher::dispatchPending(KEvent& event)
{
    if (auto* daemonEvent = dynamic_cast<NCAEvent*>(&event)) {
        daemonEvent->_config = _pendingConfig;
        daemonEvent->_connection = _pendingConnection;
        processEvent(*daemonEvent);
    } else {
        // Other events (a virtual-host event, the plain KEvent of a new
        // extension) are delivered as they were queued.
        processEvent(event);
    }
}
