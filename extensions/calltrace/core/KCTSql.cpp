/*
 * Wraps the Qt SQL calls so that a failed prepare or exec becomes a KException, and converts texts
 * so that null turns into the empty text.
 */
#include "KCTSql.h"

#include "KException.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
// Expects the query that just failed, since the driver's error is read from it. The statement text
// is folded to single spaces to keep the message on one line.
[[noreturn]] void fail(const QSqlQuery& query, const QString& sql)
{
    throw KException(QStringLiteral("Trace database statement failed: %1 [%2]")
                         .arg(query.lastError().text(), sql.simplified()));
}
} // namespace

void KCTSql::prepare(QSqlQuery& query, const QString& sql)
{
    if (!query.prepare(sql))
        fail(query, sql);
}

void KCTSql::exec(QSqlQuery& query)
{
    if (!query.exec())
        fail(query, query.lastQuery());
}

void KCTSql::exec(const QSqlDatabase& db, const QString& sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(query, sql);
}

bool KCTSql::selectById(QSqlQuery& query, const QString& sql, const QString& placeholder, qint64 id)
{
    prepare(query, sql);
    query.bindValue(placeholder, id);
    exec(query);
    // An executed query stands before its first row; next() moves onto it, so callers can read
    // columns only after true.
    return query.next();
}

QString KCTSql::text(const char* value)
{
    return value ? QString::fromUtf8(value) : QStringLiteral("");
}

QString KCTSql::column(const QSqlQuery& query, int index)
{
    const QString value = query.value(index).toString();
    return value.isNull() ? QStringLiteral("") : value;
}
