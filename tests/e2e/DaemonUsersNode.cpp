/*
 * Sets up an installed node whose eventd and taskd can run as root or as www-data, and gives tests
 * the steps to work on it: the daemons' scripts, the README's lines, and questions to the agent's
 * log and the GUI's database. The constructor keeps its first failure in _failure and ready()
 * turns that into an assertion result, so it is to be asked first. Where an agent is wanted,
 * startAgent() comes next: it alone creates _gui, which agentFindsOnline() and waitForTaskDone()
 * need.
 */
#include "DaemonUsersNode.h"

#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

// parts is a set of bits, Agent and Declared, which may be combined; with neither there is just
// the installation. Setup stops at the first failure, so _failure names the earliest one and no
// later step runs on a half-made node.
DaemonUsersNode::DaemonUsersNode(int parts)
{
    if (!isValid()) {
        _failure = QStringLiteral("the installation: ") + error();
        return;
    }
    // With root as the web server's user, a daemon of that user could not be told from root's own.
    if (web().uid == 0) {
        _failure = QStringLiteral("the web server's user is root");
        return;
    }
    if (parts & Agent) {
        if (!NodeAgent::installPhp(*this)) {
            _failure = QStringLiteral("the installation's PHP");
            return;
        }
        setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                      {"kovo_server_daemon.log_verbosity_level", "5"}});
        _agent.reset(new NodeAgent(*this));
    }
    if (parts & Declared) {
        const ::testing::AssertionResult declared = declareForTheWebServersUser();
        if (!declared)
            _failure = QStringLiteral("the declaration: ") + QString::fromUtf8(declared.message());
    }
}

DaemonUsersNode::~DaemonUsersNode()
{
    // Root's stop first, while the agent (which goes after) still runs; then
    // whatever is left, the agent's restarts among it.
    for (const char* daemon : {"eventd", "taskd"})
        root(QLatin1String(daemon), QStringLiteral("stop"));
    // _agent is null without the Agent part, or when setup failed before it; a NodeAgent made for
    // this one call then does the clean-up.
    if (_agent)
        _agent->endProcessesOfInstallation();
    else
        NodeAgent(*this).endProcessesOfInstallation();
}

::testing::AssertionResult DaemonUsersNode::ready() const
{
    if (_failure.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "setting the node up failed at " << _failure.toStdString();
}

::testing::AssertionResult DaemonUsersNode::startAgent()
{
    if (!_agent)
        return ::testing::AssertionFailure() << "the node has no agent";
    if (!_agent->start())
        return ::testing::AssertionFailure() << "the agent did not start";
    if (!_agent->waitUntilUp())
        return ::testing::AssertionFailure() << "the agent is not up:\n" << _agent->log().toStdString();
    _gui.reset(new GuiDatabase(*this));
    return ::testing::AssertionSuccess();
}

// The exit code is filled in only when the script ends normally in time. After a timeout or a
// signal, run.code keeps the value ScriptRun starts with, and output holds what was printed until
// then.
DaemonUsersNode::ScriptRun DaemonUsersNode::script(bool asWebServer, const QString& daemon,
                                                   const QString& command) const
{
    const QString program = installedPath(QStringLiteral("bin/%1.sh").arg(daemon));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DAEMON_START_WAIT"), QStringLiteral("55"));
    process.setProcessEnvironment(environment);
    // runuser -u without a login keeps the environment, so DAEMON_START_WAIT reaches the script
    // either way. The "--" ends runuser's own options.
    if (asWebServer)
        startProgram(process, QStringLiteral("runuser"),
                     {QStringLiteral("-u"), QStringLiteral("www-data"), QStringLiteral("--"), program, command});
    else
        startProgram(process, program, {command});
    ScriptRun run;
    if (process.waitForFinished(3 * NodeAgent::LongWaitMs) && process.exitStatus() == QProcess::NormalExit)
        run.code = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

::testing::AssertionResult DaemonUsersNode::rootStarts(const QStringList& daemons) const
{
    // Starts them in the order given and stops at the first that fails; those already started keep
    // running.
    for (const QString& daemon : daemons) {
        const ScriptRun run = root(daemon, QStringLiteral("start"));
        if (run.code != 0)
            return ::testing::AssertionFailure()
                   << daemon.toStdString() << " start gave " << run.code << ": " << run.output.toStdString();
    }
    return ::testing::AssertionSuccess();
}

// Gives 0 for no running process: text that is no number becomes 0 in toLongLong(), and a pid file
// left behind by an ended process is caught by the second check.
qint64 DaemonUsersNode::runningPid(const QString& pidFile) const
{
    const qint64 pid = readFile(QStringLiteral("tmp/") + pidFile).trimmed().toLongLong();
    return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
}

// The kernel cuts comm to 15 characters, so a longer program name would never match.
int DaemonUsersNode::processesNamed(const QString& program) const
{
    int found = 0;
    for (const qint64 pid : NodeAgent::processesOf(*this))
        if (!TestFiles::processHasEnded(pid) &&
            TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == program.toLatin1())
            ++found;
    return found;
}

QString DaemonUsersNode::declarationFile() const
{
    return installedPath(QStringLiteral("etc/kovo_daemon_users.conf"));
}

// cleanPath() takes off the "/." that installedPath(".") leaves at the end, so "/x/." becomes
// "/x".
QStringList DaemonUsersNode::readme() const
{
    return TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"),
                                         QDir::cleanPath(installedPath(QStringLiteral("."))));
}

QStringList DaemonUsersNode::readmeTakingTheLineOut() const
{
    return TestInstallation::readmeLines(QStringLiteral("/^taskd=/d"),
                                         QDir::cleanPath(installedPath(QStringLiteral("."))));
}

QStringList DaemonUsersNode::theSameWayForEventd() const
{
    QStringList lines;
    for (const QString& line : readme()) {
        // The README's single server gives eventd the database settings'
        // group (they name no credentials there) before its restart.
        if (line.contains(QLatin1String("bin/taskd.sh")))
            lines << QStringLiteral("chgrp www-data %1").arg(installedPath(QStringLiteral("etc/kovo_database.ini")));
        // replace() changes the string in place, hence the copy of the const line. A line running
        // bin/taskd.sh thus gives two: the chgrp, then the same command with bin/eventd.sh.
        if (!line.contains(QLatin1String("kovo_jobqueue.")))
            lines << QString(line)
                         .replace(QLatin1String("taskd=www-data"), QLatin1String("eventd=www-data"))
                         .replace(QLatin1String("bin/taskd.sh"), QLatin1String("bin/eventd.sh"));
    }
    return lines;
}

::testing::AssertionResult DaemonUsersNode::runReadmeLines(const QStringList& lines) const
{
    // An empty list fails, as otherwise a search of the README that found nothing would pass as a
    // success.
    if (lines.isEmpty())
        return ::testing::AssertionFailure() << "the README shows no such lines";
    // Each line gets a bash of its own, so a cd or a variable does not carry over to the next one.
    for (const QString& line : lines) {
        const int code = execute(QStringLiteral("bash"), {QStringLiteral("-c"), line});
        if (code != 0)
            return ::testing::AssertionFailure() << line.toStdString() << " gave " << code;
    }
    return ::testing::AssertionSuccess();
}

// The README's lines that run no script, taskd's declaration again for
// eventd, and the group of the database settings eventd reads.
::testing::AssertionResult DaemonUsersNode::declareForTheWebServersUser() const
{
    QStringList giving;
    for (const QString& line : readme()) {
        // The space after ".sh" picks out script calls with an argument, such as "bin/taskd.sh
        // restart". Skipping them leaves the daemons' start to the test.
        if (line.contains(QLatin1String(".sh ")))
            continue;
        giving << line;
        if (line.contains(QLatin1String("taskd=www-data")))
            giving << QString(line).replace(QLatin1String("taskd=www-data"), QLatin1String("eventd=www-data"));
    }
    giving << QStringLiteral("chgrp www-data %1").arg(installedPath(QStringLiteral("etc/kovo_database.ini")));
    return runReadmeLines(giving);
}

// Only the beginning of the refusal, without the user, so it matches whichever user answered at
// the socket.
QString DaemonUsersNode::refusalAt(const char* channel) const
{
    return QStringLiteral("Not talking to %1").arg(path(QStringLiteral("tmp/%1.sock").arg(QLatin1String(channel))));
}

// from is an offset in characters, as log().size() gave it earlier, not a line number.
std::string DaemonUsersNode::daemonLines(int from) const
{
    QStringList lines;
    for (const QString& line : _agent->log().mid(from).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("taskd")) || line.contains(QLatin1String("eventd")))
            lines << line;
    return lines.join(QLatin1Char('\n')).toStdString();
}

::testing::AssertionResult DaemonUsersNode::agentFindsOnline(int from, const QStringList& daemons,
                                                             int timeoutMs) const
{
    QStringList offline;
    const bool online = TestWait::waitUntil(
        [&] {
            // One update may belong to a check already under way at from; the second comes from a
            // check begun after it.
            if (_agent->log().mid(from).count(QLatin1String("Node status updated")) < 2)
                return false;
            // The lambda runs again at each poll, so the list starts afresh and, after a timeout,
            // names the daemons of the last look.
            offline.clear();
            for (const QString& daemon : daemons)
                if (_gui->value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = '%1'")
                                    .arg(daemon)) != QLatin1String("0"))
                    offline << daemon;
            return offline.isEmpty();
        },
        timeoutMs, 100);
    if (online)
        return ::testing::AssertionSuccess();
    // An empty list here means the database was never asked, as two checks with nobody offline
    // would have ended the wait.
    return ::testing::AssertionFailure() << "after " << timeoutMs << " ms, offline for the GUI: "
                                         << (offline.isEmpty() ? QStringLiteral("(fewer than two checks)")
                                                               : offline.join(QStringLiteral(", ")))
                                                .toStdString()
                                         << "\n"
                                         << daemonLines(from);
}

// A task counts as done once its row has left NCA_TASKS, so a sequence that was never queued is
// done at once. Take the number from a task already inserted.
bool DaemonUsersNode::waitForTaskDone(qint64 sequence) const
{
    return TestWait::waitUntil(
        [&] {
            return _gui->value(
                       QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1").arg(sequence)) ==
                   QLatin1String("0");
        },
        NodeAgent::LongWaitMs, 100);
}
