#ifndef KCTSQL_H
#define KCTSQL_H

#include <QtCore/QString>
#include <QtCore/QVariant>

class QSqlDatabase;
class QSqlQuery;

/// The checked statement steps and value conversions that the trace database
/// writer and the text renderer share.
class KCTSql
{
public:
    /// Prepares, or throws KException with the driver's error.
    static void prepare(QSqlQuery& query, const QString& sql);
    /// Runs a prepared statement, or throws KException with the driver's error.
    static void exec(QSqlQuery& query);
    /// Runs one statement on its own query, or throws KException.
    static void exec(const QSqlDatabase& db, const QString& sql);
    /// Runs one lookup by id ("... WHERE ID=:ID LIMIT 1") and positions the
    /// query on the row; false when there is no such row. Throws KException
    /// when the statement fails.
    static bool selectById(QSqlQuery& query, const QString& sql, const QString& placeholder, qint64 id);

    /// A zero-terminated text as stored: UTF-8, and the empty text (not
    /// NULL) when there is none.
    static QString text(const char* value);
    /// A column read back: NULL reads as the empty text.
    static QString column(const QSqlQuery& query, int index);
};

#endif // KCTSQL_H
