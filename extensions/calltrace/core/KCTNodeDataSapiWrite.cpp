/*
 * Stores one output write with its text and script location, and prints it back by id from the row
 * alone.
 */
#include "KCTNodeDataSapiWrite.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataSapiWrite::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_SAPI_WRITE WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, FILE_NAME, LINE_NUMBER, BUFFER_TEXT. The text runs straight
    // into "LOC [": the established line format has no bracket between them.
    out << "(WRITE) TEXT [" << KCTSql::column(query, 3) << "LOC [" << KCTSql::column(query, 1) << ","
        << query.value(2).toLongLong() << "]";
}

void KCTNodeDataSapiWrite::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query, QStringLiteral("REPLACE INTO CT_CALL_DATA_SAPI_WRITE (ID, FILE_NAME, LINE_NUMBER, "
                                          "BUFFER_TEXT)VALUES(:ID, :FILE_NAME, :LINE_NUMBER, :BUFFER_TEXT)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    query.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(_filename));
    query.bindValue(QStringLiteral(":LINE_NUMBER"), _lineNumber);
    query.bindValue(QStringLiteral(":BUFFER_TEXT"), _str);
    KCTSql::exec(query);
}

QString KCTNodeDataSapiWrite::getTextPreview() const
{
    return QStringLiteral("WRITE: ") + _str;
}
