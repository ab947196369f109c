#ifndef NCARESTARTMANAGER_H
#define NCARESTARTMANAGER_H

#include "NCAMessage.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <atomic>

class KDbConnection;
class NCAConfig;

/// The one place of the node agent that stops, starts, reloads and restarts
/// the sibling daemons, PHP and the web servers, and restarts the whole node.
///
/// A daemon is reached through the pid in its pid file under <install>/tmp
/// (SIGHUP, SIGKILL for the Java bridge: the service manager starts it again),
/// else through its control script <install>/bin/<name>.sh, or, for a reload,
/// over its channel. PHP and the web server are restarted by posting one unit
/// on the restart agent's semaphore.
///
/// A daemon of this node may run as another user than the agent's (root's):
/// the installation's owner, or the user declared for it (KDaemonUsers). Such
/// a daemon's pid file is trusted as the daemon's own while its owner and the
/// process it names are of the daemon's set. The agent runs a control script
/// as its own user; the script starts the daemon as its declared user.
///
/// Called from the main thread; the scheduler's checks read state()
/// concurrently and stand down while it is Busy.
class NCARestartManager
{
public:
    enum CommandType
    {
        STOP_EVENTD = 0,
        START_EVENTD = 1,
        RESTART_EVENTD = 2,
        STOP_TASKD = 3,
        START_TASKD = 4,
        RESTART_TASKD = 5,
        RELOAD_TASKD = 6,
        STOP_SESSD = 7,
        START_SESSD = 8,
        RESTART_SESSD = 9,
        RELOAD_SESSD = 10,
        STOP_APD = 11,
        START_APD = 12,
        RESTART_APD = 13,
        STOP_WEBSERVER = 14,
        START_WEBSERVER = 15,
        RESTART_WEBSERVER = 16,
        STOP_GUI_WEBSERVER = 17,
        START_GUI_WEBSERVER = 18,
        RESTART_GUI_WEBSERVER = 19,
        STOP_JAVA_BRIDGE = 20,
        START_JAVA_BRIDGE = 21,
        RESTART_JAVA_BRIDGE = 22,
        RESTART_PHP = 23,
        STOP_STATSD = 24,
        START_STATSD = 25,
        RESTART_STATSD = 26
    };
    enum State
    {
        Idle = 0,
        Busy = 1,
        RestartRequired = 2
    };
    enum WebServerType
    {
        Apache = 0,
        IIS = 1,
        Nginx = 2
    };
    /// The Java bridge's daemon id next to the channel daemons' ids.
    static constexpr int JAVA_BRIDGE = 4;
    static const char* const RESTART_AGENT_SEM_NAME;

    static NCARestartManager* get();
    static void release();
    /// Sets the manager up from a loaded configuration (the web server type,
    /// the FPM restart interval); every load of the configuration calls it.
    static void setUpFromConfig(const QString& webServerType, int fpmRestartInterval);
    /// Whether a restart is under way, or one is required (the extension
    /// checks ask).
    static bool busy() { return get()->state() == Busy; }
    static bool restartRequired() { return get()->state() == RestartRequired; }

    /// 0 for exactly "apache", else 2.
    void initSapi(const QString& webServerType);
    void reloadCommands();
    /// Install directory, Apache service name and control program, from the
    /// daemon's start-up.
    void configure(const QString& installDir, const QString& apacheServiceName, const QString& apacheCtl);

    /// Carries out one command: 0 when the daemon was signalled or the last
    /// step succeeded, the exit code of the last script run, or -1 when the
    /// last step could not run.
    int execute(int command);
    void stopStartWebServer();
    void restartNode();
    void restartNodeForJoin();
    int restartNodeForDisconnect();
    /// Restarts (or reloads) the components named in the map, each between its
    /// before and after event on the main bus.
    void restartNode(KDbConnection* connection, NCAConfig* config,
                     const QHash<QString, NCAMessage::MessageType>& components);

    /// Reload command over the daemon's channel: 0 when it answered
    /// STATUS_RELOADING, else -1.
    static int doReloadDaemon(int daemon);
    static void startDaemon(int daemon);

    int state() const { return _state.load(); }
    void setState(int state) { _state.store(state); }
    unsigned phpIntegration() const { return _phpIntegration; }
    QString installDir() const { return _installDir; }

    /// Script and web-server command time-outs in seconds (60 and 15); tests
    /// shorten them.
    void setTimeouts(int scriptSeconds, int webServerSeconds);

    static int _webserverType;
    static int _allowedTimeBetweenFpmRestarts;

    virtual ~NCARestartManager();

private:
    NCARestartManager();
    NCARestartManager(const NCARestartManager&) = delete;
    NCARestartManager& operator=(const NCARestartManager&) = delete;

    /// Marks the manager busy for its lifetime; the outermost one puts it idle.
    class BusyScope
    {
    public:
        explicit BusyScope(NCARestartManager& manager);
        ~BusyScope();

    private:
        NCARestartManager& _manager;
    };

    int commandToDaemon(int command) const;
    QString doGetCommandForType(int command) const;
    int doExecute(int command);
    int doExecuteText(const QString& entry, int timeoutSeconds);
    int doLaunchProcess(const QString& command, int timeoutSeconds);
    /// The pid of the daemon's pid file when it may be signalled, else 0.
    qint64 linuxGetDaemonPID(int daemon) const;
    bool linuxRestartDaemon(int command);
    void doRestartWebServer();
    void doRestartPHP();
    void MSWStopStartApache();
    int executeOnce(int command);

    QString _installDir;
    QString _apacheServiceName;
    QString _apacheCtl;
    QMap<int, QString> _commands;
    std::atomic<int> _state;
    QMap<int, int> _commandToDaemon;
    unsigned _phpIntegration;
    int _busyDepth;
    int _scriptTimeout;
    int _webServerTimeout;
    /// The last PHP restart trigger: the manager lives as long as the daemon,
    /// and a released one (a test's) leaves no wait to the next.
    QDateTime _lastRestartTime;

    static NCARestartManager* _instance;
};

#endif // NCARESTARTMANAGER_H
