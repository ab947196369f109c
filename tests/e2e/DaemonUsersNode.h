#ifndef DAEMONUSERSNODE_H
#define DAEMONUSERSNODE_H

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <string>

/// A node (MonitorNode) whose job queue and event daemon run as the web
/// server's user, as the README has an operator declare them, controlled by
/// root's control scripts beside a node agent and workers that run as root.
/// What a test of that road sets up once: the installation, its PHP and the
/// agent's directives, the declarations, the agent and the GUI's view of the
/// node database; and, when it goes, root's stop of both daemons and the end
/// of whatever of the installation still runs.
///
/// Every control script it runs, and the agent's, waits 55 s for a started
/// daemon's pid file, as the node agent gives its scripts: a loaded
/// machine's daemon may need more than the script's 30 s.
class DaemonUsersNode : public MonitorNode
{
public:
    /// What the node has beyond its installation, or'ed together.
    enum Part
    {
        Bare = 0,
        /// The installation's PHP and a node agent (started by startAgent)
        /// that checks the node every second and logs at verbosity 5.
        Agent = 1,
        /// taskd and eventd declared for the web server's user by the
        /// README's lines that run no script, eventd "the same way" with the
        /// database settings' group (root's start then gives each its store).
        Declared = 2,
    };
    explicit DaemonUsersNode(int parts);
    ~DaemonUsersNode();

    /// Whether the set-up went through, the failure naming its step; the web
    /// server's user is not root.
    ::testing::AssertionResult ready() const;
    const TestKovoHost::Identity& web() const { return worker(); }

    /// The agent, with the Agent part.
    NodeAgent& agent() const { return *_agent; }
    /// Starts the agent and waits until it is up; then the GUI's view opens.
    ::testing::AssertionResult startAgent();
    /// The GUI's view of the node database, once startAgent went through.
    const GuiDatabase& gui() const { return *_gui; }

    struct ScriptRun
    {
        int code = -1;
        QString output;
    };
    /// `bin/<daemon>.sh <command>` as root, or as the web server's user.
    ScriptRun script(bool asWebServer, const QString& daemon, const QString& command) const;
    ScriptRun root(const QString& daemon, const QString& command) const { return script(false, daemon, command); }
    ScriptRun root(const char* daemon, const char* command) const
    {
        return root(QLatin1String(daemon), QLatin1String(command));
    }
    /// Root's start of each daemon in turn; a failure names it and what its
    /// script said.
    ::testing::AssertionResult rootStarts(const QStringList& daemons) const;

    /// The pid the daemon's pid file (under tmp/) holds while that process
    /// runs, else 0.
    qint64 runningPid(const QString& pidFile) const;
    /// The running processes of the installation named `program`.
    int processesNamed(const QString& program) const;
    /// etc/kovo_daemon_users.conf, as the node's programs name it.
    QString declarationFile() const;

    /// The README's lines that run a daemon as the web server's user, with
    /// the installation for <install>: the operator's, word for word.
    QStringList readme() const;
    /// The README's lines that take taskd's line out again, word for word.
    QStringList readmeTakingTheLineOut() const;
    /// Those lines done "the same way" for the event daemon.
    QStringList theSameWayForEventd() const;
    /// Runs README lines in the node as root: a failure names the line.
    ::testing::AssertionResult runReadmeLines(const QStringList& lines) const;

    /// The text the agent logs when it refuses the listener at a daemon's
    /// channel ("nca_taskd").
    QString refusalAt(const char* channel) const;
    /// The agent's log lines from `from` on that name the job queue or the
    /// event daemon: what a failure shows of a log that holds much else.
    std::string daemonLines(int from = 0) const;
    /// Until the agent, from `from` in its log on, has checked its daemons
    /// twice and the GUI lists no offline message for any of `daemons`.
    ::testing::AssertionResult agentFindsOnline(int from, const QStringList& daemons, int timeoutMs) const;
    /// Until the agent is done with the GUI's task: its row is gone.
    bool waitForTaskDone(qint64 sequence) const;

private:
    ::testing::AssertionResult declareForTheWebServersUser() const;

    const TestEnvironmentVariable _startWait{"DAEMON_START_WAIT", "55"};
    std::unique_ptr<NodeAgent> _agent;
    std::unique_ptr<GuiDatabase> _gui;
    QString _failure;
};

#endif // DAEMONUSERSNODE_H
