#ifndef NCAGUISNAPSHOT_H
#define NCAGUISNAPSHOT_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// One stored configuration export the GUI can list and restore (a
/// GUI_SNAPSHOTS row).
class NCAGuiSnapshot
{
public:
    NCAGuiSnapshot() = default;
    virtual ~NCAGuiSnapshot() = default;

    /// Writes the row; the database assigns the key, which goes to _id.
    /// Throws KException and then leaves _id as it was.
    void update(KDbConnectionPtr connection);

    qint32 _id = 0;
    QString _name;
    qint32 _type = -1;
    QByteArray _data;
    quint32 _creationTime = 0;
};

#endif // NCAGUISNAPSHOT_H
