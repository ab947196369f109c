#ifndef KDEPLPLUGINVERSION_H
#define KDEPLPLUGINVERSION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QList>
#include <QtCore/QString>

/// One version of a plugin (a row of deployment_plugins_versions) with its
/// task descriptor's id and its package's name and version.
class KDeplPluginVersion
{
public:
    virtual ~KDeplPluginVersion() = default;

    /// Every plugin version whose row names a plugin, in the database's order.
    static QList<KDeplPluginVersion> getAll(KDbConnectionPtr conn);

    qint64 plugin_version_id = -1;
    qint64 plugin_id = -1;
    int task_descriptor_id = -1;
    QString name;
    QString version;
    bool type_route = false;
    bool type_oxlen = false;
    bool type_ks_ui = false;
    qint64 creation_time = 0;
    qint64 last_used = 0;
};

#endif // KDEPLPLUGINVERSION_H
