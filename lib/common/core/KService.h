#ifndef KSERVICE_H
#define KSERVICE_H

#include "KDaemonPeer.h"
#include "KEventHandler.h"

#include <KDebug.h>

#include <QtCore/QString>

#include <memory>
#include <pthread.h>
#include <vector>

class KException;
class KSingleInstanceChecker;
class QCoreApplication;
class QSocketNotifier;

/// The shell that turns a daemon class into a running daemon: the "-e"
/// foreground switch, daemonising, the pid file, SIGTERM/SIGINT/SIGHUP, the
/// exit code and the final exit(). Derived daemons supply serviceInit,
/// serviceMain and, where they need it, serviceShutdown.
///
/// One daemon per installation: before serviceInit (and before detaching) the
/// shell takes an exclusive lock on the pid file "<temp dir>/<program>.pid"
/// and holds it for the life of the process that stays; a second start is
/// refused with "<program> is already running (pid N)" and ends with 1 having
/// touched nothing, also when the one running is another user's of the
/// daemon's set (KSingleInstanceChecker). Before that, a daemon whose effective
/// user is not in its set (KDaemonUsers), or whose installation's declaration
/// is invalid, refuses with one ERROR line saying so and ends with 1. No daemon runs without that lock: a pid
/// file name that cannot be had (what is there cannot be replaced, the directory is
/// missing) refuses the start with "<program> cannot start: ..." naming the
/// path and what is there. The pid is written into the locked file once
/// serviceInit came through. The shell declares the process a daemon
/// (KFileUtils::claimSharedNames): its logs and semaphore key files in the
/// shared folders are its own.
///
/// Signal handlers only record the signal. The main thread acts on it in
/// processPendingSignals(): a daemon's main loop calls it (or sleeps in
/// waitForSignals(), or watches signalFd()); while the Qt event loop runs it
/// is called from there too.
class KService : public KEventHandler
{
public:
    /// One service object per process; it becomes KService::_instance.
    KService(QCoreApplication* application, const QString& serviceName, int argc, char** argv, bool handleSigTerm,
             bool handleSigInt);
    ~KService() override;

    virtual bool serviceInit(int argc, char** argv);
    virtual int serviceMain(int argc, char** argv) = 0;
    /// Logs the exit code and ends the process with it.
    virtual void serviceShutdown();
    virtual bool servicePause();
    virtual bool serviceResume();
    virtual void serviceSigTerm();
    virtual void serviceSigInt();
    /// Stores exit code 1, logs "Received signal SIGHUP" and shuts down.
    virtual void serviceSigHup();
    /// True once the daemon has been asked to stop (its serviceShutdown ran),
    /// also after the signal was taken: long waits end on it. Any thread.
    virtual bool isStopRequested() const { return false; }

    /// Detaches into the background, then runs the service. False when that
    /// failed or serviceInit refused.
    bool runAsService();
    /// Runs the service in the foreground.
    bool runAsApplication();
    /// The command line held the foreground switch "-e".
    bool isRunAsApplication() const { return _runAsApplication; }

    /// Acts on the signals received since the last call, in arrival order.
    /// Only the main thread acts; elsewhere nothing happens. True when a
    /// signal was handled.
    bool processPendingSignals();
    /// Sleeps up to timeoutMs or until a signal arrives, then acts on signals.
    bool waitForSignals(int timeoutMs);
    /// Readable whenever a signal waits to be handled (for poll loops).
    static int signalFd();
    /// Milliseconds since the first stop signal (SIGTERM, SIGINT or SIGHUP)
    /// reached the process (or was seen waiting while every thread blocks
    /// it), -1 before one did: a wait on a peer can end on it before the
    /// main thread acts on the signal. Any thread.
    static qint64 msSinceStopSignal();
    /// The stream the shell logs to: the daemon's log once its start-up set
    /// it, standard error before (and in a process that is no daemon).
    static KDebug::StreamId serviceLog();

    /// "%1: %2" with the service name, as one debug message on standard error.
    static void svcDebug(const QString& text);

    /// Why the daemon cannot start or go on, said again where whoever
    /// started it looks: in a foreground run whose log `log` is not standard
    /// error, `reason` becomes an ERROR line on standard error too (a
    /// detached daemon's standard error reaches no one who waits for it).
    /// The caller has logged it already. The shell does so itself for a
    /// KException that leaves serviceInit or serviceMain, as "Unhandled
    /// exception: <message>".
    static void sayOnTerminal(KDebug::StreamId log, const QString& reason);
    /// The daemon's database cannot be used: said as sayOnTerminal says,
    /// in one wording for every daemon ("Cannot connect to the database: "
    /// and `reason`), at the first failure of an outage only; the failures
    /// after it say nothing there until databaseReached() ends the outage.
    /// The caller logs every failure in its own words. Any thread.
    static void sayDatabaseUnreachable(KDebug::StreamId log, const QString& reason);
    /// The daemon's database answered again: its next failure is said.
    static void databaseReached();

    static KService* _instance;

protected:
    QString _serviceName;
    int _argCount;
    std::vector<char*> _args; ///< owned copies, without "-e", null-terminated
    bool _runAsApplication;
    bool _handleSigTerm;
    bool _handleSigInt;
    int _exitCode;
    KDebug::StreamId _logStream;
    QCoreApplication* _application;

private:
    KService(const KService&) = delete;
    KService& operator=(const KService&) = delete;

    bool run();
    void sayUnhandled(const KException& e) const;
    /// Takes the installation's lock (once); false when another process holds
    /// it, or when this process's user may not run the daemon.
    bool takeInstanceLock();
    /// Why this process may not run daemon `program` (whose file is `exe`)
    /// of the installation it belongs to: its effective user is not in the
    /// program's set, or the declaration is invalid; empty when it may.
    static QString userRefusal(KDaemonPeer::Program program, const QString& exe);
    void removeUnwrittenPidFile();
    void installSignalNotifier();
    void actOnSignal(int signalNumber);

    static void _sigterm_handler(int);
    static void _sigint_handler(int);
    static void _sighup_handler(int);

    pthread_t _mainThread;
    QSocketNotifier* _signalNotifier;
    std::unique_ptr<KSingleInstanceChecker> _instanceLock;
};

#endif // KSERVICE_H
