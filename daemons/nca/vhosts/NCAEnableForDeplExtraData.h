#ifndef NCAENABLEFORDEPLEXTRADATA_H
#define NCAENABLEFORDEPLEXTRADATA_H

#include <QtCore/QByteArray>

/// The payload of the tasks that take a host under management and release
/// it: the host's id and whether the owner goes into the shared database.
class NCAEnableForDeplExtraData
{
public:
    explicit NCAEnableForDeplExtraData(const QByteArray& extraData);
    virtual ~NCAEnableForDeplExtraData();

    int vhostId;
    bool updateBlueprint;
};

#endif // NCAENABLEFORDEPLEXTRADATA_H
