#ifndef KDBTABLECOPIER_H
#define KDBTABLECOPIER_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QString>

/// Copies the rows of one table from the cluster's MySQL database into the
/// table of the same name in a local SQLite file, repairing values the SQLite
/// schema would refuse. Used when a node leaves its cluster. The target table
/// is replaced as a whole or not at all: the delete and the inserts run in one
/// transaction on the target (the caller's, when it holds one).
class KDbTableCopier
{
public:
    struct ColumnInfo
    {
        int index = 0;
        QString name;
        int type = 0; // QVariant::Type code
        bool notNull = false;
        QString declaredType; // the type text as the catalogue gives it
    };

    explicit KDbTableCopier(KDebug::StreamId log);

    /// Copies `table` from source to target; `whereClause` (empty or a
    /// complete clause from the daemon's own code) limits the source rows.
    void copy(KDbConnectionPtr source, KDbConnectionPtr target, const QString& table, const QString& whereClause);
    void copyMysqlToSqlite(KDbConnectionPtr source, KDbConnectionPtr target, const QString& table,
                           const QString& whereClause);
    /// Always refuses: only the cluster-to-node direction exists.
    void copySQliteToMysql(KDbConnectionPtr source, KDbConnectionPtr target, const QString& table,
                           const QString& whereClause);

    QList<ColumnInfo> getMysqlColumnsInfo(KDbConnectionPtr conn, const QString& table);
    QList<ColumnInfo> getSqliteColumnsInfo(KDbConnectionPtr conn, const QString& table);

    int qtTypeFromMysqlType(const QString& type) const;
    int qtTypeFromSqliteType(const QString& type) const;

private:
    int qtTypeFromType(const QString& type, const char* unknownMessage) const;
    void logColumns(const char* title, const QList<ColumnInfo>& columns) const;

    KDebug::StreamId _log;
};

#endif // KDBTABLECOPIER_H
