/*
 * Carries an event's id, stop flag and client pointers through copying and destruction.
 */
#include "KEvent.h"
#include "KClientData.h"

KEvent::KEvent(int eventId) : _eventId(eventId), _clientData(nullptr), _clientObject(nullptr), _stopProcessing(false) {}

// The copy shares _clientData but not _clientObject, which both destructors would otherwise
// delete.
KEvent::KEvent(const KEvent& other)
    : _eventId(other._eventId), _clientData(other._clientData), _clientObject(nullptr),
      _stopProcessing(other._stopProcessing)
{
}

KEvent::~KEvent()
{
    delete _clientObject;
}

KEvent* KEvent::clone() const
{
    return new KEvent(*this);
}
