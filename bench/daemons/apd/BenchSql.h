// One statement with bound values on a connection of the daemon's own
// database pool, as the benchmarks that play the GUI write their rows.
#ifndef BENCHSQL_H
#define BENCHSQL_H

#include "KDb.h"
#include "KDbConnection.h"

#include <QtSql/QSqlQuery>
#include <QtCore/QVariantList>

inline bool sql(KDb& db, const QString& statement, const QVariantList& values = {})
{
    KDbConnectionPtr connection = db.getConnection();
    QSqlQuery query(connection->getDatabase());
    query.prepare(statement);
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query.exec();
}

#endif
