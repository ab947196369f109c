#ifndef NCAFORCEREMOVEINFO_H
#define NCAFORCEREMOVEINFO_H

#include <QtCore/QString>

/// The node named by a forced-removal task's payload ("node_id").
class NCAForceRemoveInfo
{
public:
    virtual ~NCAForceRemoveInfo() = default;

    /// Set once "node_id" was read.
    bool _valid = false;
    int _nodeId = -1;
    /// Why "node_id" could not be read.
    QString _errorText;
};

#endif // NCAFORCEREMOVEINFO_H
