#ifndef NCAGUITABLEMIGRATION_H
#define NCAGUITABLEMIGRATION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

/// Seeds a cluster database with the management GUI's tables (users, web API
/// keys, schema properties, access-control lists, LDAP group links) from the
/// node's own "<data_dir>/db/gui.db", but only while the cluster has no GUI
/// user yet: the first node to build its blueprint against an empty cluster
/// schema seeds it, later nodes leave it alone.
class NCAGUITableMigration
{
public:
    /// Runs on the caller's connection and transaction; throws KException on failure.
    static void copyGUITables(KDbConnectionPtr clusterConn, const QString& dataDir);
};

#endif // NCAGUITABLEMIGRATION_H
