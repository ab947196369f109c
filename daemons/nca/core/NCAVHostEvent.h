#ifndef NCAVHOSTEVENT_H
#define NCAVHOSTEVENT_H

#include "KDbConnectionPtr.h"
#include "KEvent.h"
#include "NCAConfig.h"

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <memory>

class NCAVhost;

/// A change of a virtual host (ids 79-91). Unlike NCAEvent it keeps its own
/// configuration and a counted connection handle, so a queued copy stays
/// usable after its raiser has gone.
class NCAVHostEvent : public KEvent
{
public:
    NCAVHostEvent(int eventId, const NCAConfig& config, KDbConnectionPtr connection, std::shared_ptr<NCAVhost> vhost);
    ~NCAVHostEvent() override;
    KEvent* clone() const override;

    /// A standard shared pointer to a host record that keeps the record's own
    /// shared pointer alive for as long as any copy of it lives.
    static std::shared_ptr<NCAVhost> share(const QSharedPointer<NCAVhost>& vhost);

    NCAConfig _config;
    KDbConnectionPtr _connection;
    std::shared_ptr<NCAVhost> _vhost;
    int _auditId;
    QString _text;

protected:
    NCAVHostEvent(const NCAVHostEvent& other);
};

#endif // NCAVHOSTEVENT_H
