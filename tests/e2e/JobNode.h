#ifndef JOBNODE_H
#define JOBNODE_H

#include "MonitorNode.h"

#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QVariantMap>
#include <QtSql/QSqlDatabase>

class TestMariaDb;

/// A node of the job queue as an operator sets it up: an installation laid
/// out by the install step (MonitorNode), the installed PHP command line as
/// its active PHP version, `taskd` run through the installation's control
/// script, and applications that talk to it with the PHP client of
/// tests/e2e/data. Jobs' own files live in var/jobs, readable by the web
/// server's user the daemon runs jobs as.
///
/// The job database is the node's SQLite file, or a schema of the private
/// MariaDB server once useCluster() was called.
class JobNode
{
public:
    explicit JobNode(int nodeId = 0);
    /// Stops the daemon when it still runs (SIGKILL when it does not end).
    ~JobNode();
    JobNode(const JobNode&) = delete;
    JobNode& operator=(const JobNode&) = delete;

    bool isValid() const { return _valid; }
    QString error() const { return _error; }
    MonitorNode& node() { return _node; }
    const MonitorNode& node() const { return _node; }
    QString path(const QString& relative) const { return _node.path(relative); }
    QString jobFile(const QString& name) const { return path(QStringLiteral("var/jobs/") + name); }

    /// kovo_jobqueue.<name> lines of etc/taskd.ini.
    void setTaskd(const QMap<QByteArray, QByteArray>& directives) const;
    /// The job database becomes the server's schema (laid out by the caller).
    void useCluster(const TestMariaDb& server);

    /// bin/taskd.sh <argument>: its exit code (-1 when it did not end).
    int control(const QString& argument, QString* output = nullptr) const;
    /// The pid the running daemon wrote; 0 when none runs.
    qint64 pid() const;
    QString log() const;
    bool waitForLog(const QString& text, int count = 1, int ms = MonitorNode::LongWaitMs) const;

    /// Runs the PHP client on one connection to the daemon's Unix socket, as
    /// the web server's user: one result per call ([method, arguments...]).
    /// An empty array when the client failed (the reason in `failure`).
    QJsonArray client(const QList<QJsonArray>& calls, QString* failure = nullptr) const;

    /// The test's own view of the job database.
    QList<QVariantMap> rows(const QString& select) const;
    QVariantMap job(qint64 id) const;
    bool exec(const QString& statement) const;
    /// The job's row once it ended (not pending, waiting, running, scheduled
    /// or suspended); the last row seen when it did not within `ms`.
    QVariantMap ended(qint64 id, int ms = MonitorNode::LongWaitMs) const;

private:
    QSqlDatabase addDatabase(const QString& connection) const;

    MonitorNode _node;
    bool _valid = false;
    QString _error;
    const TestMariaDb* _cluster = nullptr;
};

#endif // JOBNODE_H
