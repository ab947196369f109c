#ifndef KCTNODEDATAUSEREVENT_H
#define KCTNODEDATAUSEREVENT_H

#include "KCTNodeData.h"

/// A monitor event raised by the script: its sequence number and name (the
/// name is borrowed from the dump and not stored).
class KCTNodeDataUserEvent : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    qint32 _eventNumber = 0;
    const char* _eventName = nullptr;
};

#endif // KCTNODEDATAUSEREVENT_H
