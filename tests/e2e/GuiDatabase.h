#ifndef GUIDATABASE_H
#define GUIDATABASE_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

class MonitorNode;
class TestMariaDb;

/// The node database as the GUI uses it: tasks written into NCA_TASKS, the
/// tables the GUI reads (NCA_NODES, NCA_TIMESTAMP, NCA_MESSAGES,
/// NCA_REPLIES...) read back, each on a short connection of its own.
class GuiDatabase
{
public:
    /// A single server's nca.db.
    explicit GuiDatabase(const MonitorNode& node);
    /// Another SQLite file of a single server (deployment.db...).
    explicit GuiDatabase(const QString& sqliteFile);
    /// The cluster's schema on the private MariaDB server.
    explicit GuiDatabase(const TestMariaDb& server);

    /// Runs a statement; false (with the reason in error()) when it fails.
    bool exec(const QString& statement) const;
    /// The rows of a query as text; NULL reads "<null>".
    QList<QStringList> rows(const QString& select) const;
    /// The first column of the first row, empty when there is none.
    QString value(const QString& select) const;
    /// Queues a task as the GUI does; its sequence number, -1 on failure.
    qint64 insertTask(int nodeId, int taskId, const QByteArray& extraData = QByteArray()) const;
    QString error() const { return _error; }

private:
    template <typename Work> bool withConnection(Work work) const;

    bool _mysql = false;
    QString _file;
    QString _host;
    int _port = 0;
    QString _user;
    QString _password;
    QString _schema;
    mutable QString _error;
};

#endif // GUIDATABASE_H
