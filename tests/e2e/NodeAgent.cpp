#include "NodeAgent.h"

#include "MonitorNode.h"
#include "NCADaemonStatus.h"
#include "NCAIpcProtocol.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestPhpServer.h"
#include "TransportTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <csignal>
#include <memory>

namespace
{
const char* const SystemPhp = "/usr/bin/php8.2";
}

NodeAgent::NodeAgent(const MonitorNode& node, const QStringList& environment)
    : _node(node), _environment(QProcessEnvironment::systemEnvironment())
{
    _environment.insert(QStringLiteral("KOVO_TMPDIR"), node.installedPath(QStringLiteral("tmp")));
    // The daemons' control scripts wait 30 s for a started daemon's pid file;
    // a sanitizer build of a daemon on a loaded machine has been seen to need
    // more. The agent gives each script 60 s.
    _environment.insert(QStringLiteral("DAEMON_START_WAIT"), QStringLiteral("55"));
    // The test itself reaches the node's sockets through the node's own directory.
    _statusDir = node.tmp();
    for (const QString& entry : environment) {
        const int eq = entry.indexOf(QLatin1Char('='));
        _environment.insert(entry.left(eq), entry.mid(eq + 1));
        if (entry.left(eq) == QLatin1String("KOVO_TMPDIR"))
            _statusDir = entry.mid(eq + 1);
    }
    _process.setProcessEnvironment(_environment);
    _process.setProcessChannelMode(QProcess::ForwardedChannels);
    _php.reset(new TestPhpServer);
    TestFiles::setIniDirectives(node.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                {{"kovo.user_webserver_port", QByteArray::number(_php->port())}});
}

NodeAgent::~NodeAgent()
{
    if (running()) {
        _process.terminate();
        if (!_process.waitForFinished(LongWaitMs)) {
            _process.kill();
            _process.waitForFinished(LongWaitMs);
        }
    }
    // The agent starts the event daemon; it outlives the agent by design.
    eventdControl(QStringLiteral("stop"));
}

bool NodeAgent::installPhp(const MonitorNode& node, const QString& version)
{
    // The install step lays out the machine's PHP; what it left out is added the same way.
    const QString dir = node.path(QStringLiteral("php/") + version);
    const auto present = [](const QString& path) { return QFileInfo(path).isSymLink() || QFileInfo::exists(path); };
    if (!QDir().mkpath(dir + QStringLiteral("/bin")) || !QDir().mkpath(dir + QStringLiteral("/etc/conf.d")) ||
        !(present(dir + QStringLiteral("/bin/php")) ||
          QFile::link(QLatin1String(SystemPhp), dir + QStringLiteral("/bin/php"))) ||
        !(present(node.path(QStringLiteral("php/active"))) ||
          QFile::link(node.installedPath(QStringLiteral("php/") + version), node.path(QStringLiteral("php/active")))) ||
        !QDir().mkpath(dir + QStringLiteral("/share")) ||
        !(present(dir + QStringLiteral("/share/kovo_extensions_map.json")) ||
          QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/scripts/php/kovo_extensions_map.json"),
                      dir + QStringLiteral("/share/kovo_extensions_map.json"))))
        return false;
    // The installer's php.ini: a few of the directives the blueprint holds.
    node.writeFile(QStringLiteral("php/") + version + QStringLiteral("/etc/php.ini"),
                   "[PHP]\nmemory_limit=128M\nmax_execution_time=30\ndisplay_errors=Off\n");
    return true;
}

bool NodeAgent::start()
{
    _node.startProgram(_process, _node.installedPath(QStringLiteral("bin/nca")),
                       {_node.installedPath(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
    return _process.waitForStarted(LongWaitMs);
}

int NodeAgent::terminate()
{
    if (!running())
        return -1;
    ::kill(pid_t(_process.processId()), SIGTERM);
    if (!_process.waitForFinished(LongWaitMs))
        return -1;
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
}

QList<QByteArray> NodeAgent::helperQueries(const QString& script) const
{
    return _php->queries(script);
}

QString NodeAgent::log() const
{
    return QString::fromUtf8(_node.readFile(QStringLiteral("var/log/nca.log")));
}

bool NodeAgent::waitForLog(const QString& text, int timeoutMs) const
{
    return TransportTest::waitUntil([&] { return log().contains(text) || !running(); }, timeoutMs) &&
           log().contains(text);
}

bool NodeAgent::waitUntilUp() const
{
    return TransportTest::waitUntil(
               [&] {
                   const QString text = log();
                   // The first line is logged at every verbosity once start-up is through.
                   return !running() || text.contains(QLatin1String("SYSTEM] Starting up")) ||
                          text.contains(QLatin1String("is now working in Single Server Mode")) ||
                          text.contains(QLatin1String("is now part of a Cluster"));
               },
               LongWaitMs) &&
           running();
}

qint64 NodeAgent::eventdPid() const
{
    const qint64 pid = _node.readFile(QStringLiteral("tmp/Eventd.pid")).trimmed().toLongLong();
    return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
}

int NodeAgent::eventdStatus() const
{
    // The channel's socket lies in the directory the agent gives its daemons.
    TestEnvironmentVariable dir("KOVO_TMPDIR", QFile::encodeName(_statusDir));
    std::unique_ptr<TestEnvironmentVariable> uid;
    if (_environment.contains(QStringLiteral("INSTALLATION_UID")))
        uid.reset(new TestEnvironmentVariable("INSTALLATION_UID",
                                              _environment.value(QStringLiteral("INSTALLATION_UID")).toUtf8()));
    try {
        NCAIpcProtocol channel(KDebug::DEVNULL);
        if (!channel.connect(QStringLiteral("nca_eventd")) || !channel.sendCommand(nca::CommandType(0)))
            return -1;
        const NCADaemonStatus status = channel.readResponse(10);
        channel.disconnect();
        return status.statusCode;
    } catch (const KException&) {
        return -1;
    }
}

int NodeAgent::eventdControl(const QString& command) const
{
    QProcess control;
    control.setProcessEnvironment(_environment);
    control.setProcessChannelMode(QProcess::ForwardedChannels);
    _node.startProgram(control, _node.installedPath(QStringLiteral("bin/eventd.sh")), {command});
    if (!control.waitForFinished(LongWaitMs) || control.exitStatus() != QProcess::NormalExit)
        return -1;
    return control.exitCode();
}

void NodeAgent::endProcessesOfInstallation() const
{
    for (const qint64 pid : processesOfInstallation())
        ::kill(pid_t(pid), SIGTERM);
    TransportTest::waitUntil([&] { return processesOfInstallation().isEmpty(); }, LongWaitMs);
    for (const qint64 pid : processesOfInstallation())
        ::kill(pid_t(pid), SIGKILL);
}

QList<qint64> NodeAgent::processesOf(const MonitorNode& node)
{
    const QByteArray root = QFile::encodeName(QDir::cleanPath(node.path(QStringLiteral("."))));
    // On a shared root every node's programs name the same path: the node's
    // own are those in its mount namespace.
    QList<qint64> found = node.processesInNamespace();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        const QByteArray text = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget();
        // A zombie has neither; it is gone for every purpose but its parent's.
        if ((text.contains(root) || QFile::encodeName(exe).startsWith(root)) && !found.contains(pid))
            found << pid;
    }
    return found;
}
