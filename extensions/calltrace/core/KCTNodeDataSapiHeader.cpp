/*
 * Stores a header text as one row and prints it back by id; the text goes in and out unchanged,
 * since its prefix and quotes are already part of _str.
 */
#include "KCTNodeDataSapiHeader.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataSapiHeader::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_SAPI_HEADER WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    out << "(HEADER) TEXT [" << KCTSql::column(query, 1) << "]";
}

void KCTNodeDataSapiHeader::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query,
                    QStringLiteral("REPLACE INTO CT_CALL_DATA_SAPI_HEADER (ID, BUFFER_TEXT) VALUES (:ID, :BUFFER_TEXT)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    query.bindValue(QStringLiteral(":BUFFER_TEXT"), _str);
    KCTSql::exec(query);
}

QString KCTNodeDataSapiHeader::getTextPreview() const
{
    // A null text is replaced by an empty, non-null one, so the preview is text and not NULL.
    return _str.isNull() ? QStringLiteral("") : _str;
}
