#ifndef NCAMISMATCHFILEERROR_H
#define NCAMISMATCHFILEERROR_H

#include "NCAEvent.h"
#include "NCAEventId.h"

/// A synced file whose disk content no longer matches its database copy (99).
class NCAMismatchFileError : public NCAEvent
{
public:
    NCAMismatchFileError(NCAConfig* config, KDbConnection* connection)
        : NCAEvent(NCAEventId::SyncedFileMismatch, config, connection)
    {
    }
    KEvent* clone() const override { return new NCAMismatchFileError(*this); }

    QString _path;
    QString _name;
    QString _diskContent;
    QString _dbContent;
};

#endif // NCAMISMATCHFILEERROR_H
