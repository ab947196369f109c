#ifndef MONITORNODE_H
#define MONITORNODE_H

#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <memory>

class QProcess;
class TestMariaDb;

/// One node as an operator sets it up: an installation laid out by the
/// install step (binaries, extensions, configuration), the web server's PHP
/// configuration loading the monitor and the tracer from it, the GUI's PHP
/// configuration loading the issues module, and the node's event daemon.
/// Every process of the node shares its tmp/ (sockets, key files, shared
/// memory) through KOVO_TMPDIR, as the node agent arranges it.
///
/// As in production the daemons run as root and the web server's workers as
/// an unprivileged user and group (www-data) when the tests run as root; the
/// directories the workers write to (tmp/, var/log, var/calltrace, the
/// per-URL and statistics data directories) are the
/// web server group's, as the installer leaves them.
class MonitorNode
{
public:
    /// `nodeId` 0 is a single server. With a `sharedRoot` the installation
    /// is laid out for that directory, as every node of a real cluster is:
    /// its files name `sharedRoot` while its tree lies in a directory of its
    /// own, and the node's programs run in a mount namespace of the node's
    /// where that directory is mounted on `sharedRoot` (so several nodes
    /// share one path on one machine). `sharedRoot` must be an empty
    /// directory that outlives the node.
    explicit MonitorNode(int nodeId = 0, const QString& sharedRoot = QString());
    ~MonitorNode();
    MonitorNode(const MonitorNode&) = delete;
    MonitorNode& operator=(const MonitorNode&) = delete;

    /// False (with the reason in error()) when the installation could not be laid out.
    bool isValid() const { return _valid; }
    QString error() const { return _error; }

    /// A file of the installation where the test reads and writes it.
    QString path(const QString& relative) const;
    /// The same file as the node's own programs name it (path() unless the
    /// node runs on a shared root).
    QString installedPath(const QString& relative) const;
    /// The node's own mount namespace as /proc names it (e.g.
    /// "mnt:[4026532]"); empty when the node has none.
    QString mountNamespace() const { return _namespace; }
    /// A process's mount namespace as /proc names it, empty for none.
    static QString mountNamespaceOf(qint64 pid);
    /// The processes in the node's mount namespace (the one holding it
    /// aside); none when it has none.
    QList<qint64> processesInNamespace() const;
    /// The program and arguments that run `program` as one of the node's
    /// own: inside its mount namespace when it has one.
    QStringList command(const QString& program, const QStringList& arguments) const;
    /// Runs the program as one of the node's own (see command()) and waits: its
    /// exit code, -1 when it did not end normally in time.
    int execute(const QString& program, const QStringList& arguments) const;
    /// Sets `process` up to start `program` as one of the node's own (see command()).
    void startProgram(QProcess& process, const QString& program, const QStringList& arguments) const;
    /// Runs the install step over the node (cmake --install of the build,
    /// stripped), as at its making and as an upgrade in place does; false,
    /// with what it said in `error`, when it failed.
    bool runInstallStep(QString* error = nullptr) const;
    QString tmp() const { return path(QStringLiteral("tmp")); }
    QByteArray readFile(const QString& relative) const;
    void writeFile(const QString& relative, const QByteArray& content) const;
    /// Replaces the lines of the given directives in an ini file of the
    /// installation, or adds them.
    void setDirectives(const QString& file, const QMap<QByteArray, QByteArray>& directives) const;
    /// Gives the installed global monitor rule of that name the trace
    /// action, as the GUI's rule editor does.
    void setRuleTracing(const QString& ruleName) const;
    /// Points the installation at the cluster schema of the MariaDB server.
    void useClusterDatabase(const TestMariaDb& server) const;

    /// Starts eventd in the background and waits until it takes commands.
    bool startEventd();
    /// SIGTERM; the exit code (-1 when it did not end in time).
    int stopEventd();
    bool eventdRunning() const;
    QString eventdLog() const;
    QString eventsSocket() const { return path(QStringLiteral("tmp/monitor_events.sock")); }

    /// The user and group the workers run as.
    const TestKovoHost::Identity& worker() const { return _worker; }

    /// Requests through the installed host with the web server's PHP
    /// configuration, as the worker user; with `forked` each runs in the
    /// worker it names.
    TestKovoHost::Result runWorkers(const QJsonArray& requests, bool forked = false) const;
    /// The same in workers that stay root (the test's own user), as the
    /// command line and a web server that keeps root's workers run them.
    TestKovoHost::Result runRootWorkers(const QJsonArray& requests) const;
    /// One request through the installed host with the GUI's PHP configuration.
    TestKovoHost::Result runGui(const QJsonArray& script) const;

    /// The first column of each row of a query on this node's monitor.db.
    QStringList sqliteColumn(const QString& select) const;

    static const int LongWaitMs = 60000;

private:
    QStringList hostOptions() const;
    bool enterNamespace();

    QTemporaryDir _dir;
    QString _sharedRoot;
    /// Holds the node's mount namespace open while the node lives; it ends
    /// when its input closes, and the namespace with the last process in it.
    std::unique_ptr<QProcess> _holder;
    QString _namespace;
    TestKovoHost::Identity _worker;
    bool _valid = false;
    QString _error;
    std::unique_ptr<QProcess> _eventd;
};

/// A call whose result the record keeps.
QJsonObject hostCall(const char* function, const QJsonArray& args = QJsonArray());
/// The results of a function's calls in the first request of a run.
QJsonValue hostResult(const TestKovoHost::Result& run, const char* function, int index = 0);
/// The run's output and standard error, short enough for a failure message.
std::string hostDump(const TestKovoHost::Result& run);

#endif // MONITORNODE_H
