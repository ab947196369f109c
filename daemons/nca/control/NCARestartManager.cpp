/*
 * Carries out stop, start, restart and reload commands for the node's daemons, PHP and the web
 * server. execute() marks the manager busy and first tries a signal to the running daemon; if that
 * route does not apply or fails, executeOnce() runs control scripts through doExecute() and
 * doLaunchProcess(), or asks for a reload over the daemon's channel. For Apache and Nginx a web
 * server restart ends in doRestartPHP(), which posts on the restart agent's semaphore. The command
 * table depends on the static web server type and the configured service name, so it must be
 * rebuilt with reloadCommands() whenever either changes.
 */
#include "NCARestartManager.h"

#include "KDaemonPeer.h"
#include "KDaemonPidFile.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KGlobals.h"
#include "KSemaphore.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANetwork.h"
#include "NCAStatusCode.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int ScriptTimeoutSeconds = 60;
const int WebServerTimeoutSeconds = 15;
// In milliseconds, unlike the two limits above, which doLaunchProcess() multiplies by 1000. It
// covers only the launch of the process, not its run.
const int StartTimeoutMs = 30000;

QString daemonName(int daemon)
{
    switch (daemon) {
    case NCANetwork::TASKD:
        return QStringLiteral("taskd");
    case NCANetwork::SESSD:
        return QStringLiteral("sessd");
    case NCANetwork::APD:
        return QStringLiteral("apd");
    default:
        return QStringLiteral("Unknown");
    }
}

/// The pid file's name under <install>/tmp and the program name a process
/// of that daemon runs under.
struct DaemonFiles
{
    const char* pidFile;
    const char* program;
};

// Pid file and program names do not follow one pattern (note the capital in "Eventd.pid" and the
// ".app" of the Java bridge), so they are listed rather than built from the daemon's name. An
// unknown id gives null pointers, which the caller must test before using either name. JAVA_BRIDGE
// shares this switch with the channel daemons' ids, so a clash between them would not compile.
DaemonFiles daemonFiles(int daemon)
{
    switch (daemon) {
    case NCANetwork::APD:
        return {"apd.pid", "apd"};
    case NCANetwork::TASKD:
        return {"taskd.pid", "taskd"};
    case NCANetwork::EVENTD:
        return {"Eventd.pid", "eventd"};
    case NCANetwork::SESSD:
        return {"sessd.pid", "sessd"};
    case NCANetwork::STATSD:
        return {"statsd.pid", "statsd"};
    case NCARestartManager::JAVA_BRIDGE:
        return {"java_daemon.app", "java"};
    default:
        return {nullptr, nullptr};
    }
}

} // namespace

const char* const NCARestartManager::RESTART_AGENT_SEM_NAME = "RestartAgentSem";
NCARestartManager* NCARestartManager::_instance = nullptr;
int NCARestartManager::_webserverType = 0;
// In seconds; holds until setUpFromConfig() replaces it.
int NCARestartManager::_allowedTimeBetweenFpmRestarts = 5;

NCARestartManager::NCARestartManager()
    : _state(Idle), _phpIntegration(0), _busyDepth(0), _scriptTimeout(ScriptTimeoutSeconds),
      _webServerTimeout(WebServerTimeoutSeconds)
{
    reloadCommands();
}

NCARestartManager::~NCARestartManager() = default;

NCARestartManager* NCARestartManager::get()
{
    if (!_instance)
        _instance = new NCARestartManager;
    return _instance;
}

// The next get() builds a new manager with an empty install directory, so configure() has to run
// again before scripts can be found. The web server type and the FPM interval are static and
// survive.
void NCARestartManager::release()
{
    delete _instance;
    _instance = nullptr;
}

void NCARestartManager::initSapi(const QString& webServerType)
{
    _phpIntegration = webServerType == QLatin1String("apache") ? 0 : 2;
}

void NCARestartManager::configure(const QString& installDir, const QString& apacheServiceName,
                                  const QString& apacheCtl)
{
    _installDir = installDir;
    _apacheServiceName = apacheServiceName;
    _apacheCtl = apacheCtl;
    // The Apache entries contain the service name, so the table has to be rebuilt after it is set.
    // The install directory is not part of any entry; doExecuteText() adds it at launch.
    reloadCommands();
}

void NCARestartManager::setTimeouts(int scriptSeconds, int webServerSeconds)
{
    _scriptTimeout = scriptSeconds;
    _webServerTimeout = webServerSeconds;
}

// Starts from empty maps, so that web server entries of an earlier type do not linger after the
// configuration changes. Scripts are named relative to <install>/bin. A command without an entry
// is not an error here: doGetCommandForType() returns an empty text for it and doExecute() answers
// -1 without launching anything.
void NCARestartManager::reloadCommands()
{
    _commands.clear();
    _commandToDaemon.clear();
    // Only stop, start and restart commands are mapped to a daemon. RELOAD_TASKD and RELOAD_SESSD
    // are left out on purpose of the lookup: commandToDaemon() then gives -1, the signal route is
    // passed over, and executeOnce() sends the reload over the channel.
    for (int c : {STOP_EVENTD, START_EVENTD, RESTART_EVENTD})
        _commandToDaemon.insert(c, NCANetwork::EVENTD);
    for (int c : {STOP_TASKD, START_TASKD, RESTART_TASKD})
        _commandToDaemon.insert(c, NCANetwork::TASKD);
    for (int c : {STOP_APD, START_APD, RESTART_APD})
        _commandToDaemon.insert(c, NCANetwork::APD);
    for (int c : {STOP_SESSD, START_SESSD, RESTART_SESSD})
        _commandToDaemon.insert(c, NCANetwork::SESSD);
    for (int c : {STOP_JAVA_BRIDGE, START_JAVA_BRIDGE, RESTART_JAVA_BRIDGE})
        _commandToDaemon.insert(c, JAVA_BRIDGE);
    for (int c : {STOP_STATSD, START_STATSD, RESTART_STATSD})
        _commandToDaemon.insert(c, NCANetwork::STATSD);

    _commands.insert(STOP_EVENTD, QStringLiteral("eventd.sh stop"));
    _commands.insert(START_EVENTD, QStringLiteral("eventd.sh start"));
    _commands.insert(STOP_TASKD, QStringLiteral("taskd.sh stop"));
    _commands.insert(START_TASKD, QStringLiteral("taskd.sh start"));
    _commands.insert(STOP_SESSD, QStringLiteral("sessd.sh stop"));
    _commands.insert(START_SESSD, QStringLiteral("sessd.sh start"));
    _commands.insert(STOP_APD, QStringLiteral("apd.sh stop"));
    _commands.insert(START_APD, QStringLiteral("apd.sh start"));
    _commands.insert(STOP_JAVA_BRIDGE, QStringLiteral("java_bridge.sh stop"));
    _commands.insert(START_JAVA_BRIDGE, QStringLiteral("java_bridge.sh start"));
    _commands.insert(STOP_STATSD, QStringLiteral("statsd.sh stop"));
    _commands.insert(START_STATSD, QStringLiteral("statsd.sh start"));
    if (_webserverType == Apache) {
        _commands.insert(STOP_WEBSERVER, QStringLiteral("net stop ") + _apacheServiceName);
        _commands.insert(START_WEBSERVER, QStringLiteral("net start ") + _apacheServiceName);
    } else if (_webserverType == Nginx) {
        _commands.insert(STOP_WEBSERVER, QStringLiteral("nginx_restarter stop && php-fpm.sh stop"));
        _commands.insert(START_WEBSERVER, QStringLiteral("nginx_restarter start && php-fpm.sh start"));
        _commands.insert(RESTART_WEBSERVER, QStringLiteral("nginx_restarter restart && php-fpm.sh restart"));
    }
}

NCARestartManager::BusyScope::BusyScope(NCARestartManager& manager) : _manager(manager)
{
    // The depth counts nested scopes, since the restartNode methods hold one while each execute()
    // inside them opens another: the depth goes 1, 2, back to 1, and the state stays Busy between
    // two commands. The counter is a plain int for the calling thread alone; other threads read
    // only the atomic state.
    ++_manager._busyDepth;
    _manager._state.store(Busy);
}

NCARestartManager::BusyScope::~BusyScope()
{
    // Idle is stored whatever the state was before the outermost scope, so a RestartRequired set
    // earlier is cleared by any command.
    if (--_manager._busyDepth == 0)
        _manager._state.store(Idle);
}

int NCARestartManager::commandToDaemon(int command) const
{
    return _commandToDaemon.value(command, -1);
}

QString NCARestartManager::doGetCommandForType(int command) const
{
    const QString entry = _commands.value(command);
    if (entry.isEmpty())
        return QString();
    // The script's presence decides whether the bridge is installed. Without it the entry counts
    // as empty, so the caller gets -1 and no failed launch is logged at WARNING.
    if ((command == STOP_JAVA_BRIDGE || command == START_JAVA_BRIDGE) &&
        !QFile::exists(QStringLiteral("%1/bin/java_bridge.sh").arg(_installDir))) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Java Bridge is not installed. Ignoring";
        return QString();
    }
    return entry;
}

// A command that failed says why at WARNING, beside the launch's own lines.
static void sayCommandFailed(const QString& command, const QString& reason)
{
    KLOG(NCA_LOG, KDebug::KWARNING) << QStringLiteral("%1 failed, %2").arg(command, reason);
}

// Runs one program and blocks until it ends or its time is up. The result is the program's exit
// code, or -1 when the command is empty, cannot be started, overruns its time or crashes.
int NCARestartManager::doLaunchProcess(const QString& command, int timeoutSeconds)
{
    // Splits at spaces and honours double quotes, but expands nothing: variables, wildcards and
    // "&&" have no meaning here.
    QStringList arguments = QProcess::splitCommand(command);
    if (arguments.isEmpty())
        return -1;
    const QString program = arguments.takeFirst();
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(StartTimeoutMs)) {
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        KLOG(NCA_LOG, KDebug::KDBG1)
            << QStringLiteral("Unable to start %1. %2. %3").arg(command, process.errorString(), error);
        sayCommandFailed(command, QStringLiteral("it could not be started: %1").arg(process.errorString()));
        return -1;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Executing" << command;
    if (!process.waitForFinished(timeoutSeconds * 1000)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << QStringLiteral("Timeout occured while executing: %1").arg(command);
        sayCommandFailed(command, QStringLiteral("it did not end in %1 seconds").arg(timeoutSeconds));
        // Asks the process to end, gives it a second, then kills it. The last wait collects the
        // killed process before the QProcess is destroyed, so an overrun costs up to about two
        // seconds beyond the limit.
        process.terminate();
        if (!process.waitForFinished(1000))
            process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Executing" << command << "... done";
    const QString error = QString::fromLatin1(process.readAllStandardError());
    const QString output = QString::fromLatin1(process.readAllStandardOutput());
    // exitCode() is meaningful only after a normal exit, so a crash is mapped to -1 and cannot
    // pass for success.
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The two output texts go into one arg() call, which replaces both in a single pass; with
    // chained calls a "%3" printed by the script would itself be replaced.
    KLOG(NCA_LOG, KDebug::KDBG1)
        << QStringLiteral("returned with exit code: %1. stderr: %2, stdout: %3").arg(exitCode).arg(error, output);
    if (exitCode != 0) {
        // What the script said on its standard error is why (a control
        // script says it there); without it, what it printed.
        QString reason = error.trimmed().isEmpty() ? output.trimmed() : error.trimmed();
        if (reason.isEmpty())
            reason = QStringLiteral("it said nothing");
        sayCommandFailed(command, process.exitStatus() == QProcess::NormalExit
                                      ? QStringLiteral("exit code %1: %2").arg(QString::number(exitCode), reason)
                                      : QStringLiteral("it crashed: %1").arg(reason));
    }
    return exitCode;
}

int NCARestartManager::doExecuteText(const QString& entry, int timeoutSeconds)
{
    // An entry of two scripts joined by "&&" runs as two launches, the second
    // only after the first succeeded: no shell ever sees the text.
    int result = -1;
    // "nginx_restarter stop && php-fpm.sh stop" becomes <install>/bin/nginx_restarter with "stop",
    // then <install>/bin/php-fpm.sh with "stop". The time limit applies to each part, so two parts
    // may take twice as long. The result is that of the last part run.
    for (const QString& part : entry.split(QStringLiteral("&&"))) {
        result = doLaunchProcess(QStringLiteral("%1/bin/%2").arg(_installDir, part.trimmed()), timeoutSeconds);
        if (result != 0)
            break;
    }
    return result;
}

int NCARestartManager::doExecute(int command)
{
    // Handled apart from the table, because the restart normally goes to the restart agent and
    // gives no exit code. The 0 means that the request was made, not that the web server came
    // back.
    if (command == RESTART_WEBSERVER) {
        doRestartWebServer();
        return 0;
    }
    const QString entry = doGetCommandForType(command);
    if (entry.isEmpty())
        return -1;
    // The agent runs every script as its own user; the script starts the
    // daemon as the user declared for it.
    return doExecuteText(entry, _scriptTimeout);
}

qint64 NCARestartManager::linuxGetDaemonPID(int daemon) const
{
    const DaemonFiles files = daemonFiles(daemon);
    // Must come before the names are used below: an unknown daemon has null pointers here.
    if (!files.pidFile)
        return 0;
    // Only the daemon a control script started, or a pid that a daemon of
    // this node wrote (a user of the daemon's set), and only while it still
    // names that daemon: a stale or planted pid must never get an unrelated
    // process signalled.
    KDaemonPeer::Program program = KDaemonPeer::ProgramCount;
    // The name is turned into the peer check's own id; program keeps ProgramCount if the call
    // leaves it unset.
    KDaemonPeer::programNamed(QLatin1String(files.program), program);
    const QString path = QStringLiteral("%1/tmp/%2").arg(_installDir, QLatin1String(files.pidFile));
    const KDaemonPidFile::Found found = KDaemonPidFile::running(_installDir, path, QLatin1String(files.program), program);
    if (!found.ignored.isEmpty())
        KLOG(NCA_LOG, KDebug::KWARNING) << found.ignored;
    // Why the pid route was not taken, when it is that there is no pid file
    // to read.
    if (found.pid == 0 && found.openError != 0)
        KLOG(NCA_LOG, KDebug::KDBG1) << "Unable to open pid file:" << path << std::strerror(found.openError);
    return found.pid;
}

// Returns true only when a signal was sent, which ends execute() with 0. False means "not handled
// here" rather than failure, and sends the command on to executeOnce().
bool NCARestartManager::linuxRestartDaemon(int command)
{
    const int daemon = commandToDaemon(command);
    if (daemon < 0)
        return false;
    // The installation runs its own daemons through their control scripts,
    // under no service manager: a SIGHUP would end one for good (and a start
    // would end a running one). The script stops, starts and restarts it,
    // waits for each, and keeps starts and stops from overlapping.
    if (daemon == NCANetwork::EVENTD || daemon == NCANetwork::TASKD)
        return false;
    const qint64 pid = linuxGetDaemonPID(daemon);
    // Besides "no such daemon", this keeps kill() from its special meanings: pid 0 would signal
    // the agent's own process group and -1 every process it may signal.
    if (pid <= 0)
        return false;
    const bool javaBridge = daemon == JAVA_BRIDGE;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Sending" << (javaBridge ? "SIGKILL" : "SIGHUP") << "to process:" << pid;
    if (::kill(pid_t(pid), javaBridge ? SIGKILL : SIGHUP) != 0) {
        // The control script then decides: a daemon that is gone must still
        // get started, and the caller must learn the real result.
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to send SIGHUP to PID:" << pid << "." << std::strerror(errno);
        return false;
    }
    // The signal was delivered; whether the daemon acted on it is not waited for.
    return true;
}

// The signal route comes first and the scripts or the channel second, so executeOnce() is reached
// only when no signal was sent.
int NCARestartManager::execute(int command)
{
    BusyScope busy(*this);
    if (linuxRestartDaemon(command))
        return 0;
    return executeOnce(command);
}

int NCARestartManager::executeOnce(int command)
{
    switch (command) {
    case RESTART_EVENTD:
    case RESTART_TASKD:
    case RESTART_APD:
    case RESTART_GUI_WEBSERVER:
    case RESTART_JAVA_BRIDGE:
    case RESTART_STATSD:
        // Relies on the numbering of CommandType, where stop, start and restart of a daemon follow
        // each other: RESTART_APD is 13, so 11 stops and 12 starts it. A new command must not
        // break up such a group. The stop's result is dropped, so a daemon that was already down
        // still gets started, and the start alone decides the result.
        doExecute(command - 2);
        return doExecute(command - 1);
    case RELOAD_TASKD:
        return doReloadDaemon(NCANetwork::TASKD);
    case RELOAD_SESSD:
        return doReloadDaemon(NCANetwork::SESSD);
    case RESTART_SESSD: {
        doExecute(STOP_SESSD);
        int result = -1;
        // Up to three starts, ending at the first that succeeds. The pause follows attempts 1 and
        // 2 but not 3, so the pauses add at most 6 seconds to the time the scripts take. After
        // three failures the last start's code is returned.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            result = doExecute(START_SESSD);
            if (result == 0)
                break;
            KLOG(NCA_LOG, KDebug::KDBG1) << "Failed to start Session Clustering attempt" << attempt;
            if (attempt < 3) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Will try again in 3 seconds";
                QThread::sleep(3);
            }
        }
        return result;
    }
    case RESTART_PHP:
        // Nginx goes straight to the PHP trigger; the other types pass through
        // doRestartWebServer(). Both give no result, hence the fixed 0.
        if (_webserverType == Nginx)
            doRestartPHP();
        else
            doExecute(RESTART_WEBSERVER);
        return 0;
    default:
        return doExecute(command);
    }
}

int NCARestartManager::doReloadDaemon(int daemon)
{
    // Held from the command to its reply, so that nobody else using this mutex can send or read on
    // the channel in between and take the wrong answer.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    const QString name = daemonName(daemon);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Beginning" << name << "reload";
    try {
        NCANetwork& network = NCANetwork::get();
        if (!network.sendCommand(daemon, nca::CMD_RELOAD_CONFIG))
            return -1;
        const NCADaemonStatus reply = network.readResponse(daemon, 60);
        // Any other status counts as a refusal and gives the same -1 as a failed send or an
        // exception, so callers cannot tell these cases apart.
        if (reply.statusCode != nca::STATUS_RELOADING)
            return -1;
        KLOG(NCA_LOG, KDebug::KDBG1) << name << "reload command sent successfully";
        return 0;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to reload daemon" << name << "." << e.what();
        return -1;
    }
}

void NCARestartManager::startDaemon(int /*daemon*/)
{
    KLOG(NCA_LOG, KDebug::KNOTICE) << "Starting daemon is not supported by systemd";
}

void NCARestartManager::stopStartWebServer()
{
    doRestartWebServer();
}

void NCARestartManager::doRestartWebServer()
{
    // For these two types the restart agent does the work, so the command table is not consulted.
    // For the others, a type without a RESTART_WEBSERVER entry does nothing here.
    if (_webserverType == Apache || _webserverType == Nginx) {
        doRestartPHP();
        return;
    }
    const QString entry = doGetCommandForType(RESTART_WEBSERVER);
    if (!entry.isEmpty())
        doExecuteText(entry, _webServerTimeout);
}

// Asks the restart agent for a restart by releasing one unit on its semaphore. If that fails and
// there is no key file, it creates one and tries once more. It returns nothing: the outcome shows
// only in the log, and a KException does not leave this method.
void NCARestartManager::doRestartPHP()
{
    // Only Nginx spaces its restarts. The first one has no valid time to compare with and runs at
    // once.
    if (_webserverType == Nginx && _lastRestartTime.isValid()) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Last fpm restart was at" << _lastRestartTime.toString()
                                     << ". Restart interval set to" << _allowedTimeBetweenFpmRestarts;
        const qint64 passed = _lastRestartTime.secsTo(QDateTime::currentDateTime());
        if (passed < _allowedTimeBetweenFpmRestarts) {
            // With an interval of 5 and a last restart 2 seconds ago, passed is 2 and the calling
            // thread sleeps 3 seconds. An interval of 0 never waits.
            const qint64 missing = _allowedTimeBetweenFpmRestarts - passed;
            KLOG(NCA_LOG, KDebug::KDBG2) << "Will wait" << missing << "seconds until next php-fpm restart is allowed";
            QThread::sleep(static_cast<unsigned long>(missing));
        }
    }
    // Taken after the wait and before the trigger, so a trigger that fails also counts towards the
    // next interval.
    _lastRestartTime = QDateTime::currentDateTime();

    try {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Triggering Kovo Utils restart mechanism";
        QString error;
        {
            // The block ends this semaphore object before the key file is created below, so the
            // second attempt opens it afresh. The error text is copied out first, as the final
            // warning needs it.
            KSemaphore semaphore(QLatin1String(RESTART_AGENT_SEM_NAME), NCA_LOG);
            if (semaphore.isOk() && semaphore.release(1))
                return;
            error = semaphore.semaphoreError();
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Failed to construct restart semaphore." << error;
        const QString keyFile = KGlobals::makeSemFilePath(QLatin1String(RESTART_AGENT_SEM_NAME));
        struct stat existing;
        // lstat() does not follow links, so even a dangling link counts as existing. When
        // something is already at the path, nothing is created or removed and only the warning
        // follows. If the file appears between this check and the open, O_EXCL makes the open fail
        // and the error is logged.
        if (::lstat(QFile::encodeName(keyFile).constData(), &existing) != 0) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Creating semaphore file:" << keyFile;
            // Made here, never through a link planted at the name.
            const int fd = ::open(QFile::encodeName(keyFile).constData(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            // Only the file's existence matters, so the descriptor is closed at once.
            if (fd >= 0) {
                ::close(fd);
                bool done = false;
                {
                    KSemaphore semaphore(QLatin1String(RESTART_AGENT_SEM_NAME), NCA_LOG);
                    if (semaphore.isOk() && semaphore.release(1)) {
                        done = true;
                    } else {
                        KLOG(NCA_LOG, KDebug::KDBG1)
                            << "Failed to construct restart semaphore." << semaphore.semaphoreError();
                    }
                }
                // The key file was ours only for this attempt.
                QFile::remove(keyFile);
                // Runs after the semaphore object is gone and before done is tested, so both files
                // are removed whether or not the second trigger worked. Removing a file that is
                // not there merely returns false.
                QFile::remove(keyFile + QStringLiteral("_semid"));
                if (done)
                    return;
            } else {
                KLOG(NCA_LOG, KDebug::KERROR)
                    << "Failed to create semaphore file:" << keyFile << "." << std::strerror(errno);
            }
        }
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed triggering Kovo Utils restart -" << error;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error triggering Kovo Utils restart -" << e.what();
    }
}

void NCARestartManager::restartNode()
{
    BusyScope busy(*this);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Fully restarting Kovo Server...";
    // The start list below is this list in reverse, so statsd is first to go and last to come
    // back. Results are ignored: one failing command does not keep the rest from running.
    for (int c : {STOP_STATSD, STOP_EVENTD, STOP_TASKD, STOP_JAVA_BRIDGE, STOP_APD, STOP_SESSD, STOP_GUI_WEBSERVER})
        execute(c);
    if (_webserverType == Nginx)
        doRestartPHP();
    else if (_webserverType == IIS)
        execute(STOP_WEBSERVER);
    else
        execute(RESTART_WEBSERVER);
    for (int c : {START_GUI_WEBSERVER, START_SESSD, START_APD, START_JAVA_BRIDGE, START_TASKD, START_EVENTD,
                  START_STATSD})
        execute(c);
    if (_webserverType == IIS)
        execute(START_WEBSERVER);
}

void NCARestartManager::restartNodeForJoin()
{
    BusyScope busy(*this);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restarting Kovo Server for join cluster...";
    // Session clustering and apd are not in this list and are left alone. The web server comes
    // last.
    for (int c : {RESTART_STATSD, RESTART_EVENTD, RESTART_TASKD, RESTART_JAVA_BRIDGE, RESTART_GUI_WEBSERVER})
        execute(c);
    if (_webserverType == Nginx)
        doRestartPHP();
    else
        execute(RESTART_WEBSERVER);
}

int NCARestartManager::restartNodeForDisconnect()
{
    BusyScope busy(*this);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restarting Kovo Server for disconnect cluster...";
    for (int c : {STOP_STATSD, STOP_EVENTD, STOP_TASKD, STOP_JAVA_BRIDGE, STOP_GUI_WEBSERVER})
        execute(c);
    if (_webserverType == Nginx)
        doRestartPHP();
    else
        execute(RESTART_WEBSERVER);
    execute(START_GUI_WEBSERVER);
    // Called directly instead of through execute(), as it is already inside the busy scope. The
    // session daemon is reloaded rather than restarted, and its result does not affect the return
    // value.
    doReloadDaemon(NCANetwork::SESSD);
    int result = -1;
    // Each pass overwrites the result, so the value returned is that of START_STATSD.
    for (int c : {START_JAVA_BRIDGE, START_TASKD, START_EVENTD, START_STATSD})
        result = execute(c);
    return result;
}

void NCARestartManager::restartNode(KDbConnection* connection, NCAConfig* config,
                                    const QHash<QString, NCAMessage::MessageType>& components)
{
    BusyScope busy(*this);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restarting Kovo Server...";
    KLOG(NCA_LOG, KDebug::KDBG1) << "Will restart the following:";
    for (auto it = components.begin(); it != components.end(); ++it)
        KLOG(NCA_LOG, KDebug::KDBG1) << it.key();

    // A key mapped to type 12 is reloaded and one mapped to any other type is restarted: "taskd"
    // with 12 gives RELOAD_TASKD, with 2 RESTART_TASKD. A key missing from the map reads as 0 and
    // would give a restart, but the loop skips that step.
    const auto reloadOrRestart = [&](const char* key, int reload, int restart) {
        return components.value(QLatin1String(key)) == NCAMessage::ReloadableDirectiveChanged ? reload : restart;
    };
    struct Step
    {
        const char* key;
        int before;
        int command;
    };
    // The array order is the order of execution, whatever order the hash has. A null key marks a
    // step that runs on every call, even with an empty map.
    const Step steps[] = {
        {"statsd", NCAEventId::StatsdRestartStarts, RESTART_STATSD},
        {"jb", NCAEventId::JavaBridgeRestartStarts, RESTART_JAVA_BRIDGE},
        {"eventd", NCAEventId::EventdRestartStarts, RESTART_EVENTD},
        {"taskd", NCAEventId::TaskdRestartStarts, reloadOrRestart("taskd", RELOAD_TASKD, RESTART_TASKD)},
        {"apd", NCAEventId::ApdRestartStarts, RESTART_APD},
        {"sessd", NCAEventId::SessdRestartStarts, reloadOrRestart("sessd", RELOAD_SESSD, RESTART_SESSD)},
        {nullptr, NCAEventId::WebServerRestartStarts, RESTART_GUI_WEBSERVER},
        {"PHP", NCAEventId::PhpRestartStarts, RESTART_PHP},
    };
    NCADaemonRestartEvent event(0, config, connection);
    NCAEventDispatcher* bus = NCAEventDispatcher::get();
    for (const Step& step : steps) {
        if (step.key && !components.contains(QLatin1String(step.key)))
            continue;
        event._eventId = step.before;
        bus->processEvent(event);
        execute(step.command);
        // Counts on NCAEventId placing each "after" id directly behind its "before" id. The second
        // event is sent whatever execute() returned, so it says that the step is over, not that it
        // succeeded.
        event._eventId = step.before + 1;
        bus->processEvent(event);
    }
}

void NCARestartManager::MSWStopStartApache()
{
    // Windows only: the service control of the Apache program.
    if (_installDir.isEmpty())
        return;
    const QString program = QStringLiteral("\"%1\" -n %2 -k ").arg(_apacheCtl, _apacheServiceName);
    doLaunchProcess(program + QStringLiteral("stop"), _webServerTimeout);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (doLaunchProcess(program + QStringLiteral("start"), _webServerTimeout) == 0)
            break;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Failed to start apache, will start in 0.5 a second";
        QThread::msleep(500);
    }
}

// The static type has to be set before get(), since a manager created there builds its command
// table from it. An unrecognised name leaves the previous type in place, although initSapi() still
// treats it as not Apache.
void NCARestartManager::setUpFromConfig(const QString& webServerType, int fpmRestartInterval)
{
    if (webServerType == QLatin1String("apache"))
        NCARestartManager::_webserverType = NCARestartManager::Apache;
    else if (webServerType == QLatin1String("iis"))
        NCARestartManager::_webserverType = NCARestartManager::IIS;
    else if (webServerType == QLatin1String("nginx"))
        NCARestartManager::_webserverType = NCARestartManager::Nginx;
    NCARestartManager::_allowedTimeBetweenFpmRestarts = fpmRestartInterval;
    NCARestartManager::get()->initSapi(webServerType);
    // Needed even after get(), which usually returns an existing manager whose table was built for
    // the earlier type.
    NCARestartManager::get()->reloadCommands();
}
