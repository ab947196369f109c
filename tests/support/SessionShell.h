#ifndef SESSIONSHELL_H
#define SESSIONSHELL_H

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

#include <csignal>

/// What a command said on its standard output and error, in one, and its
/// exit code (-1 when it did not end in time or ended on a signal).
struct ScriptRun
{
    int code = -1;
    QByteArray said;
};

/// Runs `line` (a control script, a README line through bash) as a node's
/// operator would: in its own session, from /, its output read to the end (so
/// that anything it leaves holding its pipe holds the run), killed with its
/// session when it does not end within `waitMs`. A daemon's start may wait
/// `startWaitSeconds` for its pid file (DAEMON_START_WAIT).
inline ScriptRun runInSession(const QStringList& line, int waitMs, int startWaitSeconds = 50)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DAEMON_START_WAIT"), QString::number(startWaitSeconds));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("setsid"),
                  QStringList{QStringLiteral("bash"), QStringLiteral("-c"),
                              QStringLiteral("\"$@\" 2>&1 | cat; exit ${PIPESTATUS[0]}"), QStringLiteral("run")} +
                      line);
    ScriptRun result;
    if (process.waitForFinished(waitMs) && process.exitStatus() == QProcess::NormalExit) {
        result.code = process.exitCode();
    } else if (process.processId() > 0) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.waitForFinished(10000);
    }
    result.said = process.readAll();
    return result;
}

#endif // SESSIONSHELL_H
