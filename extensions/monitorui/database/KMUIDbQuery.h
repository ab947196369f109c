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
#include <QtSql/QSqlQuery>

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

/// Pages of SQLite's cache on a listing's connection.
const int ListingCachePages = 64;

/// A temporary connection for a listing, which only reads (its paging table
/// aside) and reads most pages once: on SQLite its page cache is kept small,
/// because every page cached is memory the fresh connection must first get
/// from the system, which costs more than reading the page again.
inline KDbConnectionPtr listingConnection()
{
    KDbConnectionPtr connection = temporaryConnection();
    if (!isMySql(connection))
        QSqlQuery(connection->getDatabase()).exec(QStringLiteral("PRAGMA cache_size=%1").arg(ListingCachePages));
    return connection;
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
