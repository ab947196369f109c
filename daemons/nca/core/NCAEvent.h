#ifndef NCAEVENT_H
#define NCAEVENT_H

#include "KEvent.h"

#include <QtCore/QString>

class KDbConnection;
class NCAConfig;

/// The base of the node daemon's events: the configuration and connection
/// its handlers use (neither owned), the audit id of the action in progress
/// and a text whose meaning depends on the id.
class NCAEvent : public KEvent
{
public:
    NCAEvent(int eventId, NCAConfig* config, KDbConnection* connection);
    ~NCAEvent() override;
    /// Copies every member; the two pointers as they are.
    KEvent* clone() const override;

    NCAConfig* _config;
    /// May be null; a handler needing a handle wraps it without taking ownership.
    KDbConnection* _connection;
    int _auditId;
    QString _text;

protected:
    NCAEvent(const NCAEvent& other);
};

#endif // NCAEVENT_H
