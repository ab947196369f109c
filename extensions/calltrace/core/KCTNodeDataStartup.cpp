/*
 * Stores the texts of a request start as one row, prints a stored row by id and builds the preview
 * from the members. The file name is stored but appears neither in the printed line nor in the
 * preview.
 */
#include "KCTNodeDataStartup.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataStartup::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_REQUEST_STARTUP WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Columns: ID, URL_STR, HOST_STR, FILE_NAME, REQUEST_STR.
    out << "(RINIT) URL [" << KCTSql::column(query, 1) << "], HOST [" << KCTSql::column(query, 2) << "]"
        << " REQ [" << KCTSql::column(query, 4) << "]";
}

void KCTNodeDataStartup::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query, QStringLiteral("REPLACE INTO CT_CALL_DATA_REQUEST_STARTUP (ID, URL_STR, HOST_STR, FILE_NAME, "
                                          "REQUEST_STR) VALUES (:ID, :URL_STR, :HOST_STR, :FILE_NAME, :REQUEST_STR)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    // The getters return a null pointer for a text that was never set, and KCTSql::text turns that
    // into the empty text, so these columns do not become NULL.
    query.bindValue(QStringLiteral(":URL_STR"), KCTSql::text(getUrl()));
    query.bindValue(QStringLiteral(":HOST_STR"), KCTSql::text(getHost()));
    query.bindValue(QStringLiteral(":FILE_NAME"), KCTSql::text(getFile()));
    query.bindValue(QStringLiteral(":REQUEST_STR"), KCTSql::text(getRequest()));
    KCTSql::exec(query);
}

QString KCTNodeDataStartup::getTextPreview() const
{
    QString preview = QStringLiteral("REQUEST STARTUP: ");
    if (!_request.isNull())
        preview += QStringLiteral("REQUEST: ") + QString::fromUtf8(_request);
    // Request GET and URL /x give "REQUEST STARTUP: REQUEST: GET, URL: /x". A request that already
    // ends in ", " gets no second separator.
    if (!preview.endsWith(QLatin1String(", ")))
        preview += QStringLiteral(", ");
    if (!_url.isNull())
        preview += QStringLiteral("URL: ") + QString::fromUtf8(_url);
    return preview;
}
