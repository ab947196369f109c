#ifndef NCANEWVHOSTEXTRADATA_H
#define NCANEWVHOSTEXTRADATA_H

#include "NCAVhost.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

/// The payload of the add, edit and validate virtual-host tasks: a JSON array
/// of creation records. A payload that cannot be read whole is logged and
/// keeps the records read before the fault, without the valid flag.
class NCANewVHostExtraData
{
public:
    explicit NCANewVHostExtraData(const QByteArray& extraData);
    /// A valid payload with a copy of one record.
    explicit NCANewVHostExtraData(const NCAVhost::CreateData& data);
    virtual ~NCANewVHostExtraData();

    /// The payload as indented JSON; every member of every record is written.
    QString toJSON() const;

    QList<NCAVhost::CreateData> records;
    bool valid;
};

#endif // NCANEWVHOSTEXTRADATA_H
