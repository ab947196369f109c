#ifndef DEPLOYCLUSTERNODE_H
#define DEPLOYCLUSTERNODE_H

#include "MonitorNode.h"
#include "NodeAgent.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <memory>

class GuiDatabase;
class TestMariaDb;

/// One node of a deployment cluster: an installation on the cluster's
/// shared root, its node agent, its Apache (the machine's, on a
/// configuration of the node's own whose default server listens on the
/// node's loopback address at the cluster's port, so that every node has
/// the same virtual hosts as in a real cluster) and, once joined, the
/// deployment daemon the agent starts. The suite's restart agent, which restarts the web
/// server when the node agent asks for it, is played by a stand-in.
/// Whatever the node started is stopped when it goes.
class DeployClusterNode
{
public:
    DeployClusterNode(const QString& address, int port, const QString& sharedRoot, const QString& name);
    ~DeployClusterNode();
    DeployClusterNode(const DeployClusterNode&) = delete;
    DeployClusterNode& operator=(const DeployClusterNode&) = delete;

    /// Lays the node out and brings its agent up on its own SQLite files.
    bool start();
    /// Joins the cluster schema through a task in the node's own database.
    bool join(const TestMariaDb& server, const GuiDatabase& cluster);
    /// Until the deployment daemon, which the agent starts once the node
    /// joined, runs (the installation's control script says so).
    bool waitForApd();
    /// The GUI takes the node out of the cluster; true once it runs on its own files again.
    bool leave(const GuiDatabase& cluster);

    /// A GET of `path` from the node's Apache: the body, empty on failure.
    QByteArray get(const QString& path) const;

    MonitorNode& installation() { return _installation; }
    const MonitorNode& installation() const { return _installation; }
    NodeAgent& agent() { return *_agent; }
    QString name() const { return _name; }
    int clusterId() const { return _clusterId; }
    QString error() const { return _error; }
    /// How often the restart agent restarted the node's Apache.
    int webServerRestarts() const;
    /// The node's logs (agent, deployment daemon, Apache), for failure messages.
    QString dump() const;

private:
    bool fail(const QString& text);
    QString databaseType() const;

    MonitorNode _installation;
    QProcess _restartAgent;
    std::unique_ptr<NodeAgent> _agent;
    QString _address;
    QString _name;
    int _port = 0;
    int _clusterId = -1;
    QString _error;
};

#endif // DEPLOYCLUSTERNODE_H
