#include "KDHookScriptRunner.h"

#include "KDCommon.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <grp.h>
#include <unistd.h>

namespace
{
/// The child gives up the daemon's rights before the script starts: groups,
/// then group, then user (the order in which each step is still allowed).
class UnprivilegedProcess : public QProcess
{
public:
    UnprivilegedProcess(int uid, int gid) : _uid(uid), _gid(gid) {}

protected:
    void setupChildProcess() override
    {
        if (::geteuid() != 0)
            return;
        // A failed step must not leave the script running as root.
        if (_gid > 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(_gid)) != 0))
            ::_exit(126);
        if (_uid > 0 && ::setuid(uid_t(_uid)) != 0)
            ::_exit(126);
    }

private:
    int _uid;
    int _gid;
};
} // namespace

KDHookScriptRunner::KDHookScriptRunner(const QString& php, const QString& phpIni, const QString& commandLine,
                                       int timeoutSeconds, int uid, int gid)
    : _php(php), _phpIni(phpIni), _commandLine(commandLine), _timeoutSeconds(timeoutSeconds), _uid(uid), _gid(gid)
{
}

QStringList KDHookScriptRunner::commandFor(const QString& script) const
{
    QStringList command;
    if (!_commandLine.trimmed().isEmpty())
        command = QProcess::splitCommand(_commandLine);
    else
        command << _php << QStringLiteral("-c") << _phpIni << QStringLiteral("-d") << QStringLiteral("html_errors=0")
                << QStringLiteral("-d") << QStringLiteral("display_errors=stderr") << QStringLiteral("-d")
                << QStringLiteral("opcache.enable=0") << QStringLiteral("-q");
    command << script;
    return command;
}

bool KDHookScriptRunner::run(const QString& script, const Environment& environment, QString& failure)
{
    KLOG(KD_LOG, KDebug::KDBG3) << "Executing:" << script;
    QStringList command = commandFor(script);
    const QString program = command.takeFirst();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& pair : environment)
        env.insert(pair.first, pair.second);

    UnprivilegedProcess process(_uid, _gid);
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, command, QIODevice::ReadOnly);
    QString reason;
    bool ok = false;
    if (!process.waitForStarted(30000)) {
        reason = QStringLiteral("Unable to start %1. %2").arg(program, process.errorString());
    } else if (!process.waitForFinished(_timeoutSeconds > 0 ? _timeoutSeconds * 1000 : -1)) {
        process.kill();
        process.waitForFinished(5000);
        reason = QStringLiteral("%1 timed out. Please consider adjusting the "
                                "'kovo_deployment.operations.scripts_execution_timeout' directive in the apd ini file.")
                     .arg(script);
    } else if (process.exitStatus() != QProcess::NormalExit) {
        reason = QStringLiteral("Process Crashed with exit code: %1!").arg(process.exitCode());
    } else if (process.exitCode() != 0) {
        reason = QStringLiteral("%1 exited with status %2.").arg(script).arg(process.exitCode());
    } else {
        ok = true;
    }
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (ok)
        return true;
    KLOG(KD_LOG, KDebug::KERROR) << reason << "Output:" << output << "Errors:" << errors;
    // What the script said, else why it failed with what it wrote to standard error.
    if (!output.isEmpty())
        failure = output;
    else
        failure = errors.isEmpty() ? reason : reason + QLatin1Char(' ') + errors;
    return false;
}
