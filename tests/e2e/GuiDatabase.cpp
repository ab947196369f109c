/*
 * Runs SQL against a node's SQLite file or a MariaDB schema, chosen once by the constructor used.
 * Each statement goes through withConnection, which opens a fresh named connection, hands a query
 * to the caller's lambda and tears everything down again, so no connection or lock outlives a
 * call. Results leave the lambdas through captured locals, while a failure's text stays in the
 * shared _error.
 */
#include "GuiDatabase.h"

#include "MonitorNode.h"
#include "TestMariaDb.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

namespace
{
// Shared by all instances, so two objects alive together never register the same connection name.
QAtomicInt s_connections;
}

GuiDatabase::GuiDatabase(const MonitorNode& node) : _file(node.path(QStringLiteral("var/db/nca.db"))) {}

GuiDatabase::GuiDatabase(const QString& sqliteFile) : _file(sqliteFile) {}

GuiDatabase::GuiDatabase(const TestMariaDb& server)
    : _mysql(true), _host(server.host()), _port(server.port()), _user(server.user()), _password(server.password()),
      _schema(server.database())
{
}

template <typename Work> bool GuiDatabase::withConnection(Work work) const
{
    const QString name = QStringLiteral("gui-%1").arg(s_connections.fetchAndAddOrdered(1));
    bool done = false;
    {
        // The inner scope destroys the query and the database handle before removeDatabase, which
        // needs the connection to be out of use.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(_mysql ? QStringLiteral("QMYSQL") : QStringLiteral("QSQLITE"), name);
        if (_mysql) {
            db.setHostName(_host);
            db.setPort(_port);
            db.setUserName(_user);
            db.setPassword(_password);
            db.setDatabaseName(_schema);
        } else {
            db.setDatabaseName(_file);
            // The agent writes the same file: wait for its locks as the GUI does.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        }
        if (!db.open()) {
            _error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            // The lambda's result decides success. A success does not clear _error, so its text
            // belongs to the last failure, not necessarily to the last call.
            done = work(query);
            if (!done)
                _error = query.lastError().text();
            query.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return done;
}

bool GuiDatabase::exec(const QString& statement) const
{
    return withConnection([&](QSqlQuery& query) { return query.exec(statement); });
}

QList<QStringList> GuiDatabase::rows(const QString& select) const
{
    QList<QStringList> result;
    withConnection([&](QSqlQuery& query) {
        // A failed select gives the same empty list as one without rows; only _error tells of the
        // failure.
        if (!query.exec(select))
            return false;
        while (query.next()) {
            QStringList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << (query.value(i).isNull() ? QStringLiteral("<null>") : query.value(i).toString());
            result << row;
        }
        return true;
    });
    return result;
}

QString GuiDatabase::value(const QString& select) const
{
    const QList<QStringList> all = rows(select);
    // A NULL in that first column comes back as "<null>", not as an empty string.
    return all.isEmpty() || all.first().isEmpty() ? QString() : all.first().first();
}

qint64 GuiDatabase::insertTask(int nodeId, int taskId, const QByteArray& extraData) const
{
    qint64 sequence = -1;
    withConnection([&](QSqlQuery& query) {
        query.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (?, ?, ?)"));
        query.addBindValue(nodeId);
        query.addBindValue(taskId);
        query.addBindValue(QString::fromUtf8(extraData));
        if (!query.exec())
            return false;
        // Read while the inserting query and its connection still exist, since the id belongs to
        // them.
        sequence = query.lastInsertId().toLongLong();
        return true;
    });
    return sequence;
}
