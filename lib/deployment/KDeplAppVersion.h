#ifndef KDEPLAPPVERSION_H
#define KDEPLAPPVERSION_H

#include "KDeplApp.h"
#include "KDeplDatabaseEntry.h"
#include "KDeplTaskDescriptor.h"

#include <QtCore/QList>
#include <QtCore/QString>

class KSafeSqlQuery;

/// One version of an application (a row of deployment_apps_versions): the
/// application, the task descriptor of the deployment that brought it and,
/// through the descriptor, its package, all read by one joined select. The
/// row is inserted once; afterwards only is_stable changes.
class KDeplAppVersion : public KDeplDatabaseEntry
{
public:
    KDeplAppVersion() = default;
    KDeplAppVersion(const KDeplAppVersion&) = default;
    KDeplAppVersion& operator=(const KDeplAppVersion&) = default;

    /// Loads the version of the id; id -1 is logged, not thrown.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Saves the descriptor and the application, then inserts a new version
    /// (times below 1 become now); a stored version row is not rewritten.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row once no status row names it, then the application
    /// and the descriptor where nothing else names them.
    void remove(KDbConnectionPtr conn) override;

    void createFromQuery(KSafeSqlQuery& query);
    /// Writes is_stable of the row.
    void updateIsStable(KDbConnectionPtr conn);

    /// The finders by the application's base URL; with no row the record
    /// stays as it was, except loadStableVersion, which resets it.
    /// The newest version (highest id).
    void loadActiveVersionByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl);
    /// The oldest version kept (lowest id).
    void loadPreviousVersionByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl);
    /// The version used last.
    void loadLastUsedVersion(KDbConnectionPtr conn, const QString& baseUrl);
    /// The newest stable version.
    void loadStableVersion(KDbConnectionPtr conn, const QString& baseUrl);

    /// The joined select of version, application, descriptor and package.
    static QString getQueryForCreateObject();
    /// Every version, in the database's order.
    static QList<KDeplAppVersion> getAll(KDbConnectionPtr conn);
    /// The nodes that hold a status row of the version, one entry per row.
    static QList<int> getNodesList(KDbConnectionPtr conn, long long appVersionId);

    int app_version_id = -1;
    KDeplApp app;
    KDeplTaskDescriptor descriptor;
    QString health_check_path;
    qint64 last_used = 0;
    qint64 creation_time = 0;
    bool is_stable = false;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    bool loadWhere(KDbConnectionPtr conn, const QString& where, const QString& baseUrl);
};

#endif // KDEPLAPPVERSION_H
