#ifndef KDEPLLIBVERSION_H
#define KDEPLLIBVERSION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QList>
#include <QtCore/QString>

/// One version of a library (a row of deployment_libs_versions) with its
/// task descriptor's id and its package's name and version.
class KDeplLibVersion
{
public:
    /// Every library version, in the database's order.
    static QList<KDeplLibVersion> getAllInstalledLibs(KDbConnectionPtr conn);

    int lib_version_id = -1;
    int lib_id = -1;
    int task_descriptor_id = -1;
    qint64 creation_time = 0;
    bool is_default = false;
    QString name;
    QString version;
};

#endif // KDEPLLIBVERSION_H
