#ifndef KDEPLTASKDESCRIPTOR_H
#define KDEPLTASKDESCRIPTOR_H

#include "KDPackageParameters.h"
#include "KDeplDatabaseEntry.h"
#include "KDeplPackageEntry.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KSafeSqlQuery;

/// What one deployment is about (a row of deployment_tasks_descriptors):
/// the package, the base URL, the values of the package's user parameters
/// and the system's own settings. Shared: tasks and the versions of
/// applications, libraries and plugins name it by id, and it stays while
/// any of them does.
class KDeplTaskDescriptor : public KDeplDatabaseEntry
{
public:
    /// Descriptor states.
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray ACTIVE;
    static const QByteArray PENDING;

    KDeplTaskDescriptor() = default;
    KDeplTaskDescriptor(const KDeplTaskDescriptor& other);
    KDeplTaskDescriptor& operator=(const KDeplTaskDescriptor& other);

    /// Fills the descriptor and its package entry from the row of its id; a
    /// missing row is logged and changes nothing; id -1 throws.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Saves the package entry, then inserts the row (taking its id) or
    /// rewrites it; the stored creation time never changes.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row unless a task or a version names it, then removes the
    /// package entry the same guarded way.
    void remove(KDbConnectionPtr conn) override;
    /// Rewrites the row of the id; no insert, no package save.
    virtual void update(KDbConnectionPtr conn);
    /// Rewrites only the stored internal parameters.
    virtual void updateKovoParams(KDbConnectionPtr conn);

    /// Fills the descriptor and its package entry from a row that joined
    /// deployment_tasks_descriptors and deployment_packages.
    void createFromQuery(KSafeSqlQuery& query);

    /// Whether the internal parameter "ignoreFailures" is exactly "1".
    bool getIgnoreFailures() const;
    /// The internal "userApplicationName", else the package's name.
    QString getUserAppName() const;

    /// Every distinct base URL of the table, empty ones included.
    static QStringList getAllBaseUrls(KDbConnectionPtr conn);

    int task_descriptor_id = -1;
    QString base_url;
    KDPackageParameters user_params;
    KDPackageParameters kovo_params;
    KDeplPackageEntry package_entry;
    quint32 creation_time = 0;
    int run_once_node_id = -1;
    QByteArray status;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    void bindRow(KSafeSqlQuery& query) const;
    void readRow(KSafeSqlQuery& query);
};

#endif // KDEPLTASKDESCRIPTOR_H
