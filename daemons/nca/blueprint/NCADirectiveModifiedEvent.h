#ifndef NCADIRECTIVEMODIFIEDEVENT_H
#define NCADIRECTIVEMODIFIEDEVENT_H

#include "NCAEvent.h"

/// One directive changed: in the blueprint by request (14) or in its ini file (16).
class NCADirectiveModifiedEvent : public NCAEvent
{
public:
    NCADirectiveModifiedEvent(int eventId, NCAConfig* config, KDbConnection* connection)
        : NCAEvent(eventId, config, connection)
    {
    }
    KEvent* clone() const override { return new NCADirectiveModifiedEvent(*this); }

    QString _name;
    QString _iniFile;
    QString _oldValue;
    QString _newValue;
};

#endif // NCADIRECTIVEMODIFIEDEVENT_H
