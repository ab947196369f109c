#include "DeployClusterNode.h"

#include "GuiDatabase.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>


namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;
} // namespace

DeployClusterNode::DeployClusterNode(const QString& address, int port, const QString& sharedRoot,
                                     const QString& name)
    : _installation(0, sharedRoot), _address(address), _name(name), _port(port)
{
}

// Also runs after a start() that gave up half way, so _agent may still be null and the restart
// agent may not be running.
DeployClusterNode::~DeployClusterNode()
{
    // The agent's restarts and the control scripts start daemons of the
    // node that outlive the agent: whatever still runs from the installation ends here.
    if (_agent) {
        // The agent is told to end first, so that it does not bring back a daemon that the next
        // lines stop.
        _agent->terminate();
        _installation.execute(_installation.installedPath(QStringLiteral("bin/apd.sh")), {QStringLiteral("stop")});
        _agent->eventdControl(QStringLiteral("stop"));
        _agent->endProcessesOfInstallation();
        _agent.reset();
    }
    if (_restartAgent.state() != QProcess::NotRunning) {
        // End of input is the request to quit; kill() is for a process that has not gone after
        // LongWaitMs.
        _restartAgent.closeWriteChannel();
        if (!_restartAgent.waitForFinished(LongWaitMs)) {
            _restartAgent.kill();
            _restartAgent.waitForFinished(LongWaitMs);
        }
    }
    // Apache stops after the restart agent has ended, which could otherwise start it again. The
    // result is ignored, since start() may have failed before it wrote this script.
    _installation.execute(_installation.installedPath(QStringLiteral("web/apachectl")),
                          {QStringLiteral("-k"), QStringLiteral("stop")});
}

// Returns false so that a caller can report and leave in one statement. The logs are taken here,
// at the moment of the failure, and replace the text of an earlier one.
bool DeployClusterNode::fail(const QString& text)
{
    _error = text + QLatin1Char('\n') + dump();
    return false;
}

bool DeployClusterNode::start()
{
    if (!_installation.isValid())
        return fail(_installation.error());
    if (!NodeAgent::installPhp(_installation))
        return fail(QStringLiteral("PHP could not be laid out"));
    // The node's GUI keeps its own database, which a join copies into the cluster.
    QString error;
    if (!TestSqlScript::runOnSqliteFile(_installation.path(QStringLiteral("var/db/gui.db")),
                                        TestSqlScript::supportFile(QStringLiteral("gui/gui_sqlite.sql")), &error))
        return fail(error);
    _installation.writeFile(QStringLiteral("web/node.txt"), _name.toUtf8());
    // The node's Apache: the real one on a configuration of its own, the
    // machine's never touched. Its files name the installation as the node's programs see it.
    const QByteArray web = _installation.installedPath(QStringLiteral("web")).toUtf8();
    // installedPath() gives the names written into configuration and handed to programs; path() is
    // where the test itself writes the same files.
    const QByteArray sited = _installation.installedPath(QStringLiteral("etc/sites.d")).toUtf8();
    const QByteArray modules = "/usr/lib/apache2/modules/";
    const QByteArray port = QByteArray::number(_port);
    QDir().mkpath(_installation.path(QStringLiteral("etc/sites.d")));
    QDir().mkpath(_installation.path(QStringLiteral("web/docroot")));
    // The default server includes its marker file, which names its port to
    // the deployment daemon and the agent and includes the aliases.
    _installation.writeFile(QStringLiteral("web/conf/apache2.conf"),
                            "ServerRoot " + web + "\nLoadModule mpm_event_module " + modules +
                                "mod_mpm_event.so\nLoadModule authz_core_module " + modules +
                                "mod_authz_core.so\nLoadModule alias_module " + modules +
                                "mod_alias.so\nServerName localhost\nPidFile " + web + "/apache.pid\nErrorLog " + web +
                                "/error.log\nListen " + _address.toUtf8() + ":" + port + "\n<VirtualHost *:" + port +
                                ">\n    DocumentRoot " + web + "/docroot\n    Include " + sited +
                                "/kovo-default-vhost-" + port + ".conf\n</VirtualHost>\n");
    // The virtual host's plain Include makes Apache refuse to start without this file, so it is
    // written before the start. IncludeOptional accepts a pattern that matches nothing, which lets
    // the server run before anything is deployed.
    _installation.writeFile(QStringLiteral("etc/sites.d/kovo-default-vhost-%1.conf").arg(_port),
                            "IncludeOptional \"" + sited + "/http/__default__/0/*\"\n");
    _installation.writeFile(QStringLiteral("web/conf/envvars"),
                            "export APACHE_RUN_DIR=" + web + "\nexport APACHE_LOCK_DIR=" + web +
                                "\nexport APACHE_LOG_DIR=" + web + "\nexport APACHE_PID_FILE=" + web + "/apache.pid\n");
    // APACHE_CONFDIR makes apache2ctl read the envvars and apache2.conf written above instead of
    // the machine's. With exec, the exit code seen by the caller is that of apache2ctl.
    _installation.writeFile(QStringLiteral("web/apachectl"),
                            "#!/bin/sh\nAPACHE_CONFDIR='" + web + "/conf' exec /usr/sbin/apache2ctl \"$@\"\n");
    QFile::setPermissions(_installation.path(QStringLiteral("web/apachectl")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The agent here and the deployment daemon below both get the wrapper script, so that a
    // restart they ask for acts on this node's Apache.
    _installation.setDirectives(QStringLiteral("etc/nca.ini"),
                                {{"kovo_server_daemon.log_verbosity_level", "5"},
                                 {"kovo_server_daemon.blueprint_check_interval", "2"},
                                 {"kovo_server_daemon.webserver_config_file", web + "/conf/apache2.conf"},
                                 {"kovo_server_daemon.webserver.apache.ctl", web + "/apachectl"}});
    _installation.setDirectives(QStringLiteral("etc/apd.ini"),
                                {{"kovo_deployment.daemon.log_verbosity_level", "5"},
                                 {"kovo_deployment.tasks_check_interval", "1"},
                                 {"kovo_deployment.webserver.apache.ctl", web + "/apachectl"}});
    if (_installation.execute(_installation.installedPath(QStringLiteral("web/apachectl")),
                              {QStringLiteral("-k"), QStringLiteral("start")}) != 0)
        return fail(QStringLiteral("Apache did not start"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KOVO_TMPDIR"), _installation.installedPath(QStringLiteral("tmp")));
    _restartAgent.setProcessEnvironment(environment);
    // Both output streams arrive as one, so the search for "ready", the count of restarts and the
    // error text miss nothing written to standard error.
    _restartAgent.setProcessChannelMode(QProcess::MergedChannels);
    _installation.startProgram(_restartAgent, QStringLiteral(RESTART_AGENT_STANDIN),
                               {_installation.installedPath(QStringLiteral("web/apachectl"))});
    // The wait ends on "ready" or when the process has died, so the second check tells the two
    // apart. peek() leaves the output buffered, because webServerRestarts() later counts in it.
    if (!waitUntil(
            [&] {
                _restartAgent.waitForReadyRead(100);
                return _restartAgent.peek(1 << 16).contains("ready") || _restartAgent.state() == QProcess::NotRunning;
            },
            LongWaitMs) ||
        !_restartAgent.peek(1 << 16).contains("ready"))
        return fail(QStringLiteral("the restart agent did not come up: ") + QString::fromLocal8Bit(_restartAgent.readAll()));
    _agent.reset(new NodeAgent(_installation));
    if (!_agent->start() || !_agent->waitUntilUp())
        return fail(QStringLiteral("the node agent did not come up"));
    return true;
}

// Needs a successful start(), as _agent is used unchecked. _clusterId is set only once the node's
// row is there.
bool DeployClusterNode::join(const TestMariaDb& server, const GuiDatabase& cluster)
{
    // node_ip has to be _address, because the row is looked up by that value below.
    const QByteArray payload = QJsonDocument(QJsonObject{{"database_host", server.host()},
                                                         {"database_port", QString::number(server.port())},
                                                         {"database_name", server.database()},
                                                         {"user", server.user()},
                                                         {"password", server.password()},
                                                         {"node_ip", _address},
                                                         {"node_name", QStringLiteral("node-") + _name},
                                                         {"username", "admin"},
                                                         {"remoteAddr", "127.0.0.1"},
                                                         {"baseUrl", "http://127.0.0.1/join"},
                                                         {"creationTime", 1700000000}})
                                   .toJson(QJsonDocument::Compact);
    // The task goes into the node's own database, which the agent still works from until it has
    // joined.
    const GuiDatabase local(_installation);
    if (local.insertTask(0, 3, payload) <= 0)
        return fail(local.error());
    if (!_agent->waitForLog(QStringLiteral("This Kovo Server instance is now part of a Cluster")))
        return fail(QStringLiteral("the node did not join"));
    const QString select = QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '%1'").arg(_address);
    if (!waitUntil([&] { return !cluster.value(select).isEmpty(); }, LongWaitMs))
        return fail(QStringLiteral("the node has no row in the cluster"));
    _clusterId = cluster.value(select).toInt();
    return true;
}

bool DeployClusterNode::waitForApd()
{
    const QString control = _installation.installedPath(QStringLiteral("bin/apd.sh"));
    // Each try runs the control script anew; exit code 0 from its status command means that apd is
    // up.
    if (!waitUntil([&] { return _installation.execute(control, {QStringLiteral("status")}) == 0; }, LongWaitMs))
        return fail(QStringLiteral("apd does not run"));
    return true;
}

bool DeployClusterNode::leave(const GuiDatabase& cluster)
{
    // Unlike in join(), the task goes into the cluster's database, addressed to the id that join()
    // stored.
    if (cluster.insertTask(_clusterId, 1) <= 0)
        return fail(cluster.error());
    if (!waitUntil([&] { return databaseType() == QLatin1String("SQLITE"); }, LongWaitMs))
        return fail(QStringLiteral("the node did not go back to its own files"));
    const QString select = QStringLiteral("SELECT count(*) FROM NCA_NODES WHERE NODE_ID = %1").arg(_clusterId);
    // Only an exact "0" ends the wait, so an empty answer is not taken for a node that has gone.
    if (!waitUntil([&] { return cluster.value(select) == QLatin1String("0"); }, LongWaitMs))
        return fail(QStringLiteral("the node is still in the cluster"));
    return true;
}

// Empty both for a failed request and for an empty page. curl runs without its fail option, so an
// HTTP error such as 404 still returns the error page's body. The path must begin with a slash; it
// is filled in last, so an escape such as %20 in it is not taken for a place marker.
QByteArray DeployClusterNode::get(const QString& path) const
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                        QStringLiteral("http://%1:%2%3").arg(_address).arg(_port).arg(path)});
    if (!curl.waitForFinished(30000) || curl.exitCode() != 0)
        return QByteArray();
    return curl.readAllStandardOutput();
}

// Reads the file afresh on each call, which lets leave() poll it. The line
// "kovo.database.type=SQLITE" loses its first 19 characters and gives "SQLITE"; without a line
// that starts so, the result is empty.
QString DeployClusterNode::databaseType() const
{
    for (const QByteArray& line : _installation.readFile(QStringLiteral("etc/kovo_database.ini")).split('\n'))
        if (line.startsWith("kovo.database.type="))
            return QString::fromUtf8(line.mid(int(qstrlen("kovo.database.type=")))).trimmed();
    return QString();
}

int DeployClusterNode::webServerRestarts() const
{
    // Fetching output that has already arrived changes the QProcess, hence the cast in a const
    // method. Nothing is consumed, so the number is a running total since start(); a test compares
    // the values before and after a step.
    QProcess& agent = const_cast<QProcess&>(_restartAgent);
    agent.waitForReadyRead(0);
    return int(agent.peek(1 << 20).count("restarted "));
}

QString DeployClusterNode::dump() const
{
    QString agentLog;
    // The DBG3 lines are dropped before the log is cut to its last 30000 characters, so they do
    // not crowd out the useful ones. Without an agent this part stays blank.
    for (const QString& line : (_agent ? _agent->log() : QString()).split(QLatin1Char('\n')))
        if (!line.contains(QLatin1String(" DBG3]")))
            agentLog += line + QLatin1Char('\n');
    const QString defaultServer = QStringLiteral("etc/sites.d/kovo-default-vhost-%1.conf").arg(_port);
    return QStringLiteral("---- %1: agent\n%2\n---- %1: apd\n%3\n---- %1: apache (%7 restarts)\n%4\n---- %1: %5\n%6\n")
        .arg(_name, agentLog.right(30000),
             QString::fromUtf8(_installation.readFile(QStringLiteral("var/log/apd.log")).right(20000)),
             QString::fromUtf8(_installation.readFile(QStringLiteral("web/error.log")).right(5000)), defaultServer,
             QString::fromUtf8(_installation.readFile(defaultServer)))
        .arg(webServerRestarts());
}
