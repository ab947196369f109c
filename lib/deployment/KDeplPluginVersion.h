#ifndef KDEPLPLUGINVERSION_H
#define KDEPLPLUGINVERSION_H

#include "KDbConnectionPtr.h"
#include "KDeplPlugin.h"
#include "KDeplTaskDescriptor.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

class KSafeSqlQuery;

/// One version of a plugin (a row of deployment_plugins_versions) with its
/// task descriptor (and package) and its plugin. Every save inserts a new
/// plugin and a new version row: it is meant for a version that is new.
class KDeplPluginVersion
{
public:
    KDeplPluginVersion() = default;
    KDeplPluginVersion(const KDeplPluginVersion&) = default;
    KDeplPluginVersion& operator=(const KDeplPluginVersion&) = default;
    virtual ~KDeplPluginVersion() = default;

    /// Inserts the plugin, saves the descriptor, inserts the version.
    virtual void save(KDbConnectionPtr conn);
    /// Deletes the row once no status row names it, then the descriptor and
    /// the plugin where nothing else names them.
    virtual void remove(KDbConnectionPtr conn);
    /// Inserts a version row with the ids it holds and takes the new id.
    virtual void create(KDbConnectionPtr conn);

    /// Fills the plugin and the descriptor when they hold no id yet, then
    /// the version's own columns; stops at an id it cannot read.
    void createFromQuery(KSafeSqlQuery& query);
    /// The first version whose package bears the name.
    void loadByName(KDbConnectionPtr conn, const QString& name);

    static QString getCompleteSqlQuery() { return KDeplPlugin::getCompleteSqlQuery(); }
    /// Every version that names a plugin and a descriptor, in the database's order.
    static QList<KDeplPluginVersion> getAll(KDbConnectionPtr conn);

    qint64 plugin_version_id = -1;
    KDeplTaskDescriptor descriptor;
    KDeplPlugin plugin;
    bool type_route = false;
    bool type_oxlen = false;
    bool type_ks_ui = false;
    QDateTime creation_time;
    QDateTime last_used;

    /// The package's name and version and the descriptor's id as the last
    /// read found them: the node agent's check reads these.
    QString name;
    QString version;
    int task_descriptor_id = -1;

private:
    void refreshSummary();
};

#endif // KDEPLPLUGINVERSION_H
