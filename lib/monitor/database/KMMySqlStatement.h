#ifndef KMMYSQLSTATEMENT_H
#define KMMYSQLSTATEMENT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

struct st_mysql;
struct st_mysql_stmt;

/// A statement prepared once on a MySQL connection's client handle and
/// executed with the client library's own calls: one round trip per
/// execution, where the Qt driver resets the statement on the server before
/// each one. Parameters are bound by name (":name", as in the statement
/// catalogue); values are never SQL text. Errors throw KException with the
/// statement and the server's text.
class KMMySqlStatement
{
public:
    KMMySqlStatement(st_mysql* client, const QString& sql);
    ~KMMySqlStatement();
    KMMySqlStatement(const KMMySqlStatement&) = delete;
    KMMySqlStatement& operator=(const KMMySqlStatement&) = delete;

    void bindValue(const QString& name, const QVariant& value);
    void exec();
    /// Executes a query of integer columns and reads its first row into
    /// `row` (NULL reads as 0); false when it returned no row.
    bool execFirstRow(QVector<qint64>& row);
    /// The auto-increment id of the last execution.
    QVariant lastInsertId() const;
    /// Whether the statement still belongs to `client` (a reconnect detaches it).
    bool livesOn(const st_mysql* client) const;

private:
    st_mysql_stmt* _stmt = nullptr;
    QString _sql;
    // The parameter name of each '?', in order.
    QVector<QString> _names;
    QVector<QVariant> _values;
};

#endif // KMMYSQLSTATEMENT_H
