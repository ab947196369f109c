#ifndef KDEPLLIBVERSION_H
#define KDEPLLIBVERSION_H

#include "KDeplDatabaseEntry.h"
#include "KDeplLib.h"
#include "KDeplTaskDescriptor.h"

#include <QtCore/QList>
#include <QtCore/QString>

class KSafeSqlQuery;

/// One version of a library (a row of deployment_libs_versions): its
/// library and the task descriptor of its deployment, whose package gives
/// the library's name, the version string and the descriptor text. The row
/// is inserted once and never rewritten.
class KDeplLibVersion : public KDeplDatabaseEntry
{
public:
    KDeplLibVersion() = default;
    KDeplLibVersion(const KDeplLibVersion&) = default;
    KDeplLibVersion& operator=(const KDeplLibVersion&) = default;

    /// Loads the version of the id with its library and descriptor; id -1
    /// is logged, not thrown.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Saves the descriptor (with its package) and the library, then inserts
    /// the version when it is new.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row once no status row names it, then the library and the
    /// descriptor where nothing else names them. Needs a connection.
    void remove(KDbConnectionPtr conn) override;
    /// The version of that package name and version string, on any node.
    virtual void loadByNameAndVersion(KDbConnectionPtr conn, const QString& name, const QString& version);

    /// Reads the version's own columns, then loads its library and its
    /// descriptor through the connection.
    void createFromQuery(KDbConnectionPtr conn, KSafeSqlQuery& query);

    /// Every library version, each fully loaded, in the database's order.
    static QList<KDeplLibVersion> getAllInstalledLibs(KDbConnectionPtr conn);

    int lib_version_id = -1;
    KDeplLib lib;
    KDeplTaskDescriptor descriptor;
    quint32 creation_time = 0;
    bool is_default = false;

    /// The package's name and version and the descriptor's id as the last
    /// read found them: the node agent's check reads these.
    QString name;
    QString version;
    int task_descriptor_id = -1;

    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    void refreshSummary();
};

#endif // KDEPLLIBVERSION_H
