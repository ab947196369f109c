/*
 * Stores a script error with its location, number and message, and prints a stored one by id. The
 * printed line carries location and number only; the message is found in the row and in the
 * preview.
 */
#include "KCTNodeDataScriptError.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataScriptError::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_SCRIPT_ERROR WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, FILE_NAME, LINE_NUMBER, ERROR_NUMBER, ERROR_TEXT.
    out << "(ERROR) LOC [" << KCTSql::column(query, 1) << "," << query.value(2).toLongLong() << "] ERROR ["
        << query.value(3).toLongLong() << "]";
}

void KCTNodeDataScriptError::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query, QStringLiteral("REPLACE INTO CT_CALL_DATA_SCRIPT_ERROR (ID, FILE_NAME, LINE_NUMBER, "
                                          "ERROR_NUMBER, ERROR_TEXT) VALUES (:ID, :FILE_NAME, :LINE_NUMBER, "
                                          ":ERROR_NUMBER, :ERROR_TEXT)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    // Both borrowed texts pass through KCTSql::text, so a null pointer becomes the empty text.
    query.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(_filename));
    query.bindValue(QStringLiteral(":LINE_NUMBER"), _lineNumber);
    query.bindValue(QStringLiteral(":ERROR_NUMBER"), _errorNo);
    query.bindValue(QStringLiteral(":ERROR_TEXT"), KCTSql::text(_errorMessage));
    KCTSql::exec(query);
}

QString KCTNodeDataScriptError::getTextPreview() const
{
    // The message is substituted last, so a percent sign followed by a digit inside it is not
    // taken for a placeholder.
    return QStringLiteral("Script error (%1): %2").arg(_errorNo).arg(QString::fromLatin1(_errorMessage));
}
