#ifndef NCASYSTEMINFOENTRY_H
#define NCASYSTEMINFOENTRY_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>

/// One row of NCA_SYSINFO: a blob of system information for a node. The
/// holder sets the node id before writing.
class NCASystemInfoEntry
{
public:
    NCASystemInfoEntry();
    virtual ~NCASystemInfoEntry();

    /// Inserts the entry as a new row on the caller's connection; the id
    /// field is left as it is.
    void update(KDbConnectionPtr connection);

    int _id;
    int _nodeId;
    QByteArray _sysInfo;
};

#endif // NCASYSTEMINFOENTRY_H
