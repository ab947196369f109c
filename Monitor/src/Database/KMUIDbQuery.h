#ifndef KMUIDBQUERY_H
#define KMUIDBQUERY_H

// The pieces every query of the issues module is made of: a temporary
// connection of the monitor database, positional placeholders, and a
// forward-only statement run with its values bound.

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KMDatabase.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantList>

namespace KMUIDbQuery
{
/// Attempts of a statement after its first failure on a locked or full database.
const int RetryLimit = 10;

inline KDbConnectionPtr temporaryConnection()
{
    return KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
}

inline bool isMySql(const KDbConnectionPtr& connection)
{
    return connection->getDatabase().driverName().contains(QLatin1String("MYSQL"));
}

/// A forward-only query of the text with its values bound in order, run.
inline KSafeSqlQuery run(const KDbConnectionPtr& connection, const QString& text, const QVariantList& binds,
                         int retries = RetryLimit)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(text);
    for (const QVariant& value : binds)
        query.addBindValue(value);
    query.execWithRetries(MON_LOG, retries);
    return query;
}

/// "?,?,...,?", one mark per value.
inline QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(',');
}

/// Values per IN list: long lists go in slices, well below the limits the
/// database drivers put on the bound values of one statement.
const int InListSlice = 500;
} // namespace KMUIDbQuery

#endif // KMUIDBQUERY_H
