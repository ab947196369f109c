#ifndef NCAFLUSHDIRECTIVESEXTRADATA_H
#define NCAFLUSHDIRECTIVESEXTRADATA_H

#include "NCADirectiveInfo.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

/// The payload of the tasks that carry new directive values into a node
/// (save and apply the blueprint; a change of the agent's own directive),
/// read once when the task starts. Reading never throws: a failure is logged
/// and leaves `valid` false.
class NCAFlushDirectivesExtraData
{
public:
    explicit NCAFlushDirectivesExtraData(const QByteArray& extraData);
    virtual ~NCAFlushDirectivesExtraData();

    bool valid = false;
    /// By name, in text order; a later element of the same name wins.
    QMap<QString, NCADirectiveInfo> directives;
    QStringList phpVersions;
    int auditSequenceId = 0;

private:
    void read(const QByteArray& extraData);
};

#endif // NCAFLUSHDIRECTIVESEXTRADATA_H
