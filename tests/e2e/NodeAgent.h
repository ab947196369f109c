#ifndef NODEAGENT_H
#define NODEAGENT_H

#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class MonitorNode;
class TestPhpServer;

/// The node agent program `nca -e` on a node's installation, as an operator
/// runs it, with the installation's PHP as the installer leaves it (the
/// real php8.2 command line behind <install>/php/8.2/bin/php, the "active"
/// link on it). Whatever the test leaves running (the agent, the event
/// daemon the agent started) is stopped when the object goes.
class NodeAgent
{
public:
    /// `environment` entries ("NAME=value") are added to the agent's; the
    /// agent gets the node's tmp/ as KOVO_TMPDIR unless they name one.
    explicit NodeAgent(const MonitorNode& node, const QStringList& environment = QStringList());
    ~NodeAgent();
    NodeAgent(const NodeAgent&) = delete;
    NodeAgent& operator=(const NodeAgent&) = delete;

    /// Lays out <install>/php/<version> on the system's PHP command line.
    static bool installPhp(const MonitorNode& node, const QString& version = QStringLiteral("8.2"));

    bool start();
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }
    /// SIGTERM and the wait; the exit code, -1 when it did not end normally in time.
    int terminate();

    QString log() const;
    /// Until the log holds the text (true) or the agent ends or time runs out.
    bool waitForLog(const QString& text, int timeoutMs = LongWaitMs) const;
    /// Until the agent says it is up, on a single server or in a cluster.
    bool waitUntilUp() const;

    /// The pid the event daemon's pid file names, 0 for none or a dead one.
    qint64 eventdPid() const;
    /// Asks the running event daemon for its status over the channel the
    /// agent uses; its status code, -1 when it does not answer.
    int eventdStatus() const;
    /// The installation's control script (start, stop, status): its exit code.
    int eventdControl(const QString& command) const;

    /// Pids of live processes whose command line or program names the
    /// installation's directory, or that run in the node's mount namespace
    /// (the agent itself included while it runs).
    QList<qint64> processesOfInstallation() const { return processesOf(_node); }
    /// The programs running from the node's installation.
    static QList<qint64> processesOf(const MonitorNode& node);
    /// Ends whatever still runs from the installation (the agent's restarts
    /// start daemons that outlive it): SIGTERM, a bounded wait, then SIGKILL.
    void endProcessesOfInstallation() const;

    /// The raw queries the internal web server's helper script (named
    /// without ".php") received from the agent, one per call.
    QList<QByteArray> helperQueries(const QString& script) const;

    static const int LongWaitMs = 60000;

private:
    const MonitorNode& _node;
    QProcessEnvironment _environment;
    /// The node's KOVO_TMPDIR as the test process reaches it.
    QString _statusDir;
    mutable QProcess _process;
    /// The node's internal web server (PHP's built-in server on the helper
    /// scripts), which the agent asks for the running PHP's state.
    std::unique_ptr<TestPhpServer> _php;
};

#endif // NODEAGENT_H
