#ifndef KDEPLLIBSTATUS_H
#define KDEPLLIBSTATUS_H

#include "KDeplDatabaseEntry.h"
#include "KDeplLibVersion.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtSql/QSqlDatabase>

#include <list>

class KSafeSqlQuery;

/// The state of one library version on one node (a row of
/// deployment_libs_status) with, by value, its version, library, task
/// descriptor and package: what the system passes around as "a library on
/// a node". Every save inserts a row; state changes go through updateStatus.
class KDeplLibStatus : public KDeplDatabaseEntry
{
public:
    /// State words.
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray UPLOADING;
    static const QByteArray UPLOADING_ERROR;
    static const QByteArray STAGING;
    static const QByteArray STAGING_ERROR;
    static const QByteArray STAGED;
    static const QByteArray ACTIVE;
    static const QByteArray UNSTAGING;
    static const QByteArray UNSTAGING_ERROR;
    static const QByteArray WAITING_FOR_DEPLOY;
    static const QByteArray WAITING_FOR_REMOVE;
    static const QByteArray WAITING_FOR_REDEPLOY;
    static const QByteArray INTEGRATION_CANDIDATE;

    KDeplLibStatus();
    KDeplLibStatus(const KDeplLibStatus&) = default;
    KDeplLibStatus& operator=(const KDeplLibStatus&) = default;

    /// Saves the version (and what it embeds), then inserts a status row.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row, then removes the version with its cascade.
    void remove(KDbConnectionPtr conn) override;
    virtual void erase(KDbConnectionPtr conn) { (void)conn; }

    /// Inserts a row, always (last_updated: now); a record without an id
    /// takes the new one.
    void create(KDbConnectionPtr conn);
    /// Writes status and last_message, stamping the row's last_updated now.
    void updateStatus(KDbConnectionPtr conn);
    void updateInstallPath(KDbConnectionPtr conn);
    /// Makes the record a new row of another node: every id -1.
    KDeplLibStatus& resetIds(int nodeId);

    /// Reads the status columns and the package's name, version and
    /// descriptor; with a connection, then loads the version fully.
    void createFromQuery(KDbConnectionPtr conn, KSafeSqlQuery& query);

    /// Single-row finders: fill this record, or leave it as it was.
    void loadByLibVersion(KDbConnectionPtr conn, int nodeId, int libVersionId);
    /// Node id -1: on any node.
    void loadByNameAndVersion(KDbConnectionPtr conn, int nodeId, const QString& name, const QString& version);
    /// The node's status of a version flagged default.
    void loadDefaultVersion(KDbConnectionPtr conn, int nodeId, const QString& name);
    /// Flat finders on a plain database: the row alone, newest version first.
    void loadFlatByName(const QSqlDatabase& db, int nodeId, const QString& name);
    void loadFlatByNameAndVersion(const QSqlDatabase& db, int nodeId, const QString& name, const QString& version);

    static QList<KDeplLibStatus> getAllByLibraryId(KDbConnectionPtr conn, int nodeId, int libId);
    static QList<KDeplLibStatus> getAllByNodeId(KDbConnectionPtr conn, int nodeId);
    /// As getAllByNodeId; the version id comes from the status row itself.
    static std::list<KDeplLibStatus> getByNodeId(KDbConnectionPtr conn, int nodeId);
    /// Node id -1: every node.
    static QList<KDeplLibStatus> getAllFlat(const QSqlDatabase& db, int nodeId);

    int lib_status_id = -1;
    KDeplLibVersion version;
    QByteArray status;
    int node_id = -1;
    QString install_path;
    QString last_message;
    quint32 last_updated = 0;

    /// The version's id as the node agent's check sets it for create(); the
    /// embedded version's id wins when it is set.
    int lib_version_id = -1;

    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    bool loadFirst(KDbConnectionPtr conn, KSafeSqlQuery& query);
    static QString completeSelect();
};

#endif // KDEPLLIBSTATUS_H
