/*
 * Carries a virtual host change through the event queue; copies made by clone share the host
 * record and connection.
 */
#include "NCAVHostEvent.h"

NCAVHostEvent::NCAVHostEvent(int eventId, const NCAConfig& config, KDbConnectionPtr connection,
                             std::shared_ptr<NCAVhost> vhost)
    : KEvent(eventId), _config(config), _connection(connection), _vhost(std::move(vhost)), _auditId(-1)
{
}

NCAVHostEvent::NCAVHostEvent(const NCAVHostEvent& other)
    : KEvent(other), _config(other._config), _connection(other._connection), _vhost(other._vhost),
      _auditId(other._auditId), _text(other._text)
{
}

NCAVHostEvent::~NCAVHostEvent() = default;

KEvent* NCAVHostEvent::clone() const
{
    return new NCAVHostEvent(*this);
}

// The deleter frees nothing; its captured pointer holds the record until the deleter itself is
// destroyed.
std::shared_ptr<NCAVhost> NCAVHostEvent::share(const QSharedPointer<NCAVhost>& vhost)
{
    return std::shared_ptr<NCAVhost>(vhost.data(), [vhost](NCAVhost*) {});
}
