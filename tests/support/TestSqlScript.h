#ifndef TESTSQLSCRIPT_H
#define TESTSQLSCRIPT_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <initializer_list>

class QSqlDatabase;

/// Runs a script of SQL statements (one or more lines each, ending in ";" at
/// the end of a line; "--" lines are comments; a "SOURCE file;" line runs the
/// script of that name beside this one, as the MySQL client does) on an open database. Used to
/// lay out the tables of peers outside the system, such as the GUI's.
class TestSqlScript
{
public:
    /// False, with the failing statement and the driver's text in *error, at the first failure.
    static bool run(QSqlDatabase& db, const QString& scriptPath, QString* error = nullptr);
    /// The same on an SQLite file, opened (and created) for the call only.
    static bool runOnSqliteFile(const QString& file, const QString& scriptPath, QString* error = nullptr);
    /// One statement on an SQLite file, opened for the call only.
    static bool execOnSqliteFile(const QString& file, const QString& statement, QString* error = nullptr);

    /// The rows of a select as texts, NULL spelled "NULL" so that it stays apart from ''.
    /// An empty list when the select fails.
    static QList<QStringList> rows(const QSqlDatabase& db, const QString& select);
    /// The same on an SQLite file, opened for the call only.
    static QList<QStringList> rowsOfSqliteFile(const QString& file, const QString& select);
    static QStringList row(std::initializer_list<const char*> fields);

    /// A trigger named `name` that refuses every `event` ("INSERT", "DELETE",
    /// ...) on `table` with `message` while the table REFUSALS, which the test
    /// makes, holds a row; in SQLite's words or in MySQL's.
    static QString refusingTrigger(bool sqlite, const QString& name, const QString& event, const QString& table,
                                   const QString& message = QStringLiteral("refused"));

    /// A fixture file under tests/support of the checkout.
    static QString supportFile(const QString& relative);
    /// A script the installation ships under share/ (from the checkout's dist/share).
    static QString shippedScript(const QString& name);
    /// The cluster schema an operator makes from an installation's share/:
    /// the MySQL scripts of every component (node agent, monitor, job queue,
    /// deployment, statistics and URL scope), then the GUI's tables and the
    /// toolbar's access tokens, all in the one schema `db` is open on.
    static bool runClusterSchema(QSqlDatabase& db, QString* error = nullptr);
    /// The shipped scripts runClusterSchema() runs, in order.
    static QStringList clusterScripts();
};

#endif // TESTSQLSCRIPT_H
