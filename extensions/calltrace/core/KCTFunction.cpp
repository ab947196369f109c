#include "KCTFunction.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

namespace
{
// Process-wide and never reset: a second dump of the same process continues
// the sequence, so ids stay unique across its databases.
qint64 nextFunctionId = 1;
} // namespace

KCTFunction::KCTFunction() : _id(nextFunctionId++) {}

void KCTFunction::toSqlite(QSqlQuery& query) const
{
    query.bindValue(QStringLiteral(":ID"), _id);
    query.bindValue(QStringLiteral(":FUNC_NAME"), KCTSql::text(_name));
    query.bindValue(QStringLiteral(":FUNC_SCOPE"), KCTSql::text(_scope));
    query.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(_file));
    query.bindValue(QStringLiteral(":LINE_NUMBER"), _line);
    query.bindValue(QStringLiteral(":CALL_COUNT"), _count);
    query.bindValue(QStringLiteral(":INCLUSIVE"), _incl);
    query.bindValue(QStringLiteral(":EXCLUSIVE"), _excl);
    query.bindValue(QStringLiteral(":MEMORY_USAGE"), _memory);
    KCTSql::exec(query);
}

void KCTFunction::toString(qint64 id, const QSqlDatabase& db, QTextStream& out, bool shortForm)
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_FUNCTIONS_TABLE WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, FUNC_NAME, FUNC_SCOPE, FILE_NAME, LINE_NUMBER, CALL_COUNT,
    // INCLUSIVE, EXCLUSIVE, MEMORY_USAGE.
    out << KCTSql::column(query, 2) << "::" << KCTSql::column(query, 1) << "()";
    if (shortForm)
        return;
    out << ", inc: " << query.value(6).toLongLong() << ", exc: " << query.value(7).toLongLong()
        << ", memory: " << query.value(8).toLongLong() << ", count: " << query.value(5).toLongLong();
}

void KCTFunction::printName(QTextStream& out) const
{
    if (!_name)
        return;
    if (_scope)
        out << QString::fromUtf8(_scope) << "::";
    out << QString::fromUtf8(_name) << "()";
}
