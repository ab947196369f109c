#ifndef KDEPLLIB_H
#define KDEPLLIB_H

#include "KDeplDatabaseEntry.h"

#include <QtCore/QString>

/// One library (a row of deployment_libs). It has no name of its own: its
/// name is that of the packages of its versions, so the finders by name join
/// through the versions' task descriptors to deployment_packages.
class KDeplLib : public KDeplDatabaseEntry
{
public:
    KDeplLib() = default;
    KDeplLib(const KDeplLib&) = default;
    KDeplLib& operator=(const KDeplLib&) = default;

    /// Reads is_defined of the row; id -1 throws, a missing row changes nothing.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Inserts a new library (taking its id at once) or rewrites is_defined.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row once no version names it.
    void remove(KDbConnectionPtr conn) override { doRemove(conn); }

    /// The first library with a version whose package bears the name.
    void loadByName(KDbConnectionPtr conn, const QString& name);
    /// As loadByName, and the version has a status row on the node.
    void loadByNameAndNodeId(KDbConnectionPtr conn, const QString& name, int nodeId);
    /// Takes lib_id of the first row of the id (is_defined is not read).
    void doLoadById(KDbConnectionPtr conn);

    int lib_id = -1;
    bool is_defined = false;

    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    void loadJoined(KDbConnectionPtr conn, const QString& statement, const QString& name, const int* nodeId);
};

#endif // KDEPLLIB_H
