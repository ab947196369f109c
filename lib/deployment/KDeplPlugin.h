#ifndef KDEPLPLUGIN_H
#define KDEPLPLUGIN_H

#include "KDeplDatabaseEntry.h"

#include <QtCore/QString>

class KSafeSqlQuery;

/// One plugin (a row of deployment_plugins). Its name is that of the
/// packages of its versions. Unlike the other records, every save inserts a
/// new row. A handle without a connection makes an operation do nothing.
class KDeplPlugin : public KDeplDatabaseEntry
{
public:
    KDeplPlugin() = default;
    KDeplPlugin(const KDeplPlugin&) = default;
    KDeplPlugin& operator=(const KDeplPlugin&) = default;

    /// Inserts a new row, always (create()).
    void save(KDbConnectionPtr conn) override { create(conn); }
    /// Deletes the row once no version names it.
    void remove(KDbConnectionPtr conn) override;
    /// Inserts a row and takes its id; an empty unique_plugin_id is stored
    /// as the current epoch seconds (the member stays empty).
    virtual void create(KDbConnectionPtr conn);

    void createFromQuery(KSafeSqlQuery& query);
    /// The plugin of the first version whose package bears the name.
    void loadByName(KDbConnectionPtr conn, const QString& name);

    /// The select of versions with their plugin, descriptor and package.
    static QString getCompleteSqlQuery();

    qint64 plugin_id = -1;
    QString unique_plugin_id;
};

#endif // KDEPLPLUGIN_H
