#ifndef JQCLIPROCESS_H
#define JQCLIPROCESS_H

#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <functional>

class QSocketNotifier;
class QTimer;

/// The child process of a command-line job. It leads a process group of
/// its own, so an abort or shutdown reaches whatever the job started, and
/// gives up root for the web server's user and group when those are set.
/// It is killed when the daemon ends without stopping it.
///
/// The process is made with posix_spawn, never by a fork of the threaded
/// daemon: a forked copy runs the daemon's code until its exec, and one
/// whose parent was killed meanwhile could stay blocked there for good,
/// holding the daemon's descriptors and the cluster's job lock. The
/// spawned program is the daemon's own binary in its job-process mode
/// (`runJobProcess`), a fresh single-threaded process that changes user,
/// ties its life to the daemon and then executes the job.
///
/// The interface is the part of QProcess the execution thread uses, with
/// its states and errors; the handlers stand for its signals.
class JqCliProcess : public QObject
{
public:
    JqCliProcess(QObject* parent, unsigned int uid, unsigned int gid);
    /// A process still running is killed and reaped.
    ~JqCliProcess() override;

    /// "name=value" entries; of entries with the same name the last counts.
    void setEnvironment(const QStringList& environment) { _environment = environment; }
    void setWorkingDirectory(const QString& directory) { _workingDirectory = directory; }
    /// Starts the program; the outcome comes by the signals (Running, or
    /// FailedToStart and NotRunning).
    void start(const QString& program, const QStringList& arguments);

    QProcess::ProcessState state() const { return _state; }
    qint64 processId() const { return _pid; }
    QString program() const { return _program; }
    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();
    int exitCode() const { return _exitCode; }
    QProcess::ExitStatus exitStatus() const { return _exitStatus; }
    QProcess::ProcessError error() const { return _error; }
    QString errorString() const { return _errorString; }

    /// True when the process ended within the time (-1: no limit); false
    /// at once when it is not running.
    bool waitForFinished(int msecs = 30000);
    void kill();
    /// Kills the process and waits for its end.
    void close();
    /// Sends the signal to the job's whole process group, also after the
    /// job's own process has ended.
    void signalGroup(int signal);

    /// The job-process mode of the daemon's program: `argv` is the program,
    /// the mode's switch, the user and group ids, the daemon's pid, then the
    /// job's program and arguments; descriptor 3 reports a failed exec.
    /// Never returns.
    [[noreturn]] static void runJobProcess(int argc, char** argv);
    /// The switch of that mode (argv[1]).
    static const char* const JobProcessSwitch;

    /// Called at each change of state.
    std::function<void(QProcess::ProcessState)> stateChangedHandler;
    /// Called once the process has ended, or has failed to start.
    std::function<void()> endedHandler;

private:
    void setState(QProcess::ProcessState state);
    void failToStart(const QString& text);
    void readChannel(int& fd, QByteArray& buffer, QSocketNotifier*& notifier);
    QByteArray takeChannel(int& fd, QByteArray& buffer, QSocketNotifier*& notifier);
    void readStartStatus(bool block);
    /// Reaps the process when it has ended; true then.
    bool reap(bool block);
    void finish(int status);
    void releaseChannels();

    unsigned int _uid;
    unsigned int _gid;
    qint64 _daemonPid;
    QStringList _environment;
    QString _workingDirectory;
    QString _program;
    QProcess::ProcessState _state = QProcess::NotRunning;
    QProcess::ProcessError _error = QProcess::UnknownError;
    QString _errorString;
    int _exitCode = 0;
    QProcess::ExitStatus _exitStatus = QProcess::NormalExit;
    qint64 _pid = 0;
    qint64 _group = 0;
    int _pidFd = -1;
    int _outFd = -1;
    int _errFd = -1;
    int _startFd = -1;
    QByteArray _out;
    QByteArray _err;
    QSocketNotifier* _pidNotifier = nullptr;
    QSocketNotifier* _outNotifier = nullptr;
    QSocketNotifier* _errNotifier = nullptr;
    QSocketNotifier* _startNotifier = nullptr;
    QTimer* _reapTimer = nullptr;
};

#endif // JQCLIPROCESS_H
