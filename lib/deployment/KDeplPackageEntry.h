#ifndef KDEPLPACKAGEENTRY_H
#define KDEPLPACKAGEENTRY_H

#include "KDeplDatabaseEntry.h"
#include "KDeplPackageData.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

class KSafeSqlQuery;

/// One deployment package (a row of deployment_packages): where its file
/// lies, its name, version and descriptor, the licence text and logo it
/// carries, and its bytes, stored as chunks (package_data). Reached through
/// the task descriptor that names it; removed with the last such descriptor.
///
/// The package file is the GUI's, named by a row the web server's group may
/// write: the file is read and removed only as far as the web server's user
/// could do it itself (see setWebServerUser).
class KDeplPackageEntry : public KDeplDatabaseEntry
{
public:
    KDeplPackageEntry() = default;
    KDeplPackageEntry(const KDeplPackageEntry&) = default;
    KDeplPackageEntry& operator=(const KDeplPackageEntry&) = default;

    /// Fills the entry from its row; throws for id -1 or a missing row.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Inserts a new entry and takes its id; a stored entry is never rewritten.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row unless a descriptor still names it; when it went, the
    /// stored chunks go as well, and the package file when it is a plain file
    /// of the web server's user in a folder that user may write (else a log
    /// line says why it stays).
    void remove(KDbConnectionPtr conn) override { doRemove(conn); }

    /// Fills everything but the id from a joined row (the owner reads the id).
    void createFromQuery(KSafeSqlQuery& query);

    /// The package bytes, read from the package file first when none are
    /// loaded and a path is known; throws when the file cannot be opened or
    /// is no plain file of the web server's user (a link at its name is not
    /// followed).
    KDeplPackageData& getPackageData();
    /// Loads the stored chunks into package_data (null when there are none).
    void fillPackageData(KDbConnectionPtr conn);
    /// Stores package_data's bytes as chunks of this package.
    void savePackageData(KDbConnectionPtr conn);

    /// The web server's user (kovo.httpd_uid) and group (kovo.httpd_gid),
    /// whose package files the process may read and remove; set by the
    /// daemon once it has read them. 0: none known, and no package file is
    /// read or removed (a group of 0 makes no folder writable).
    static void setWebServerUser(uid_t uid, gid_t gid);

    int package_id = -1;
    KDeplPackageData package_data;
    QString path;
    QByteArray eula;
    QByteArray logo;
    QString package_descriptor;
    QString name;
    QString version;
    QByteArray monitor_rules;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    void checkPackageDataIds() const;
};

#endif // KDEPLPACKAGEENTRY_H
