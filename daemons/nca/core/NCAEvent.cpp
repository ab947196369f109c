#include "NCAEvent.h"

NCAEvent::NCAEvent(int eventId, NCAConfig* config, KDbConnection* connection)
    : KEvent(eventId), _config(config), _connection(connection), _auditId(0)
{
}

NCAEvent::NCAEvent(const NCAEvent& other)
    : KEvent(other), _config(other._config), _connection(other._connection), _auditId(other._auditId),
      _text(other._text)
{
}

NCAEvent::~NCAEvent() = default;

KEvent* NCAEvent::clone() const
{
    return new NCAEvent(*this);
}
