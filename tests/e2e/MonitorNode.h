#ifndef MONITORNODE_H
#define MONITORNODE_H

#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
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
/// directories the workers write to (tmp/, var/log, var/calltrace) are the
/// web server group's, as the installer leaves them.
class MonitorNode
{
public:
    /// `nodeId` 0 is a single server.
    explicit MonitorNode(int nodeId = 0);
    ~MonitorNode();
    MonitorNode(const MonitorNode&) = delete;
    MonitorNode& operator=(const MonitorNode&) = delete;

    /// False (with the reason in error()) when the installation could not be laid out.
    bool isValid() const { return _valid; }
    QString error() const { return _error; }

    QString path(const QString& relative) const;
    QString tmp() const { return path(QStringLiteral("tmp")); }
    QByteArray readFile(const QString& relative) const;
    void writeFile(const QString& relative, const QByteArray& content) const;
    /// Replaces the lines of the given directives in an ini file of the
    /// installation, or adds them.
    void setDirectives(const QString& file, const QMap<QByteArray, QByteArray>& directives) const;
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
    /// One request through the installed host with the GUI's PHP configuration.
    TestKovoHost::Result runGui(const QJsonArray& script) const;

    /// The first column of each row of a query on this node's monitor.db.
    QStringList sqliteColumn(const QString& select) const;

    static const int LongWaitMs = 60000;

private:
    QStringList hostOptions() const;

    QTemporaryDir _dir;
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
