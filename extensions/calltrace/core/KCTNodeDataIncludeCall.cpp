/*
 * Stores an include's path and exception as one row and reads that row back by id for the text
 * line. Each call prepares its own query, so no statement outlives it.
 */
#include "KCTNodeDataIncludeCall.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataIncludeCall::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_INCLUDE WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, FILE_NAME, LINE_NUMBER, EXCEPTION_STR.
    out << "(Inc) " << KCTSql::column(query, 1);
}

void KCTNodeDataIncludeCall::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query, QStringLiteral("REPLACE INTO CT_CALL_DATA_INCLUDE (ID, FILE_NAME, EXCEPTION_STR)  VALUES "
                                          "(:ID, :FILE_NAME, :EXCEPTION_STR)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    // A missing path is stored as the empty text, whereas an exception that was never set stays a
    // null string and binds as NULL.
    query.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(_filename));
    query.bindValue(QStringLiteral(":EXCEPTION_STR"), _exception);
    KCTSql::exec(query);
}

QString KCTNodeDataIncludeCall::getTextPreview() const
{
    QString preview = QStringLiteral("INCLUDE ");
    if (_filename)
        preview += QString::fromUtf8(_filename);
    // Path a.php with exception E previews as "INCLUDE a.php EXCEPTION: E".
    if (!_exception.isEmpty())
        preview += QStringLiteral(" EXCEPTION: ") + _exception;
    return preview;
}
