#include "KDCmdExecutor.h"

#include "KDCommon.h"

#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <limits>

#include <grp.h>
#include <unistd.h>

namespace
{
const int kStartWaitMs = 30000;

/// All of a program's output as text: Qt's conversion of a byte array would
/// end it at the first NUL.
QString wholeText(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

/// The wait for the end in milliseconds: no limit for 0, and at most what a
/// Qt wait can take, so a long limit never wraps into a short or negative one.
int waitMilliseconds(quint64 remainingSeconds)
{
    const quint64 maximum = quint64(std::numeric_limits<int>::max());
    if (remainingSeconds >= maximum / 1000)
        return std::numeric_limits<int>::max();
    return int(remainingSeconds * 1000);
}
/// The child gives up the daemon's rights before the program starts:
/// groups, then group, then user (the order in which each step is still allowed).
class UnprivilegedProcess : public QProcess
{
public:
    UnprivilegedProcess(int uid, int gid) : _uid(uid), _gid(gid) {}

protected:
    void setupChildProcess() override
    {
        if (::geteuid() != 0)
            return;
        // A failed step must not leave the program running as root.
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

KDCmdExecutor::KDCmdExecutor(QString program, const QStringList& arguments, const Environment& environment)
    : _program(std::move(program)), _arguments(arguments), _environment(environment)
{
}

void KDCmdExecutor::setCredentials(int uid, int gid)
{
    _uid = uid;
    _gid = gid;
}

QString KDCmdExecutor::commandLine() const
{
    return QStringLiteral("%1 %2").arg(_program, _arguments.join(QLatin1Char(' ')));
}

int KDCmdExecutor::exec(quint64 timeout, bool quiet)
{
    const QString command = commandLine();
    kDebug3(KD_LOG) << QStringLiteral("KDCmdExecutor:: about to execute '%1'").arg(command);

    UnprivilegedProcess process(_uid, _gid);
    if (!_environment.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& pair : _environment)
            environment.insert(pair.first, pair.second);
        process.setProcessEnvironment(environment);
    }
    // Standard input stays an open pipe that nothing is written to.
    process.start(_program, _arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartWaitMs)) {
        stdErr = wholeText(process.readAllStandardError());
        const QString message = QStringLiteral("Unable to start %1. %2. %3").arg(command, process.errorString(), stdErr);
        if (!quiet) {
            lastError = message;
            kDebugError(KD_LOG) << message;
        }
        return 1;
    }

    const quint64 started = quint64(QDateTime::currentSecsSinceEpoch());
    kDebug3(KD_LOG) << "KDScriptsExecutor:: execution started with timeout of" << timeout << "seconds";
    // A running program is never judged: a wait that returns early (before
    // the limit, or with no limit at all) is simply waited again.
    while (process.state() != QProcess::NotRunning) {
        int waitMs = -1;
        if (timeout > 0) {
            const quint64 elapsed = quint64(QDateTime::currentSecsSinceEpoch()) - started;
            if (elapsed >= timeout) {
                stdErr = wholeText(process.readAllStandardError());
                stdOut = wholeText(process.readAllStandardOutput());
                QString message;
                if (process.error() == QProcess::Timedout) {
                    message = QStringLiteral("%1 timed out. Please consider adjusting the "
                                             "'kovo_deployment.operations.scripts_execution_timeout' directive in "
                                             "the apd ini file.")
                                  .arg(command);
                    stdErr = message + stdErr;
                    message += QStringLiteral(" Output: %1").arg(stdOut);
                    message += QStringLiteral(" Errors: %1").arg(stdErr);
                } else {
                    message = QStringLiteral("Error executing %1 . %2").arg(command, stdErr);
                }
                if (!quiet) {
                    lastError = message;
                    kDebugError(KD_LOG) << message;
                }
                process.kill();
                process.waitForFinished(kStartWaitMs);
                return 1;
            }
            waitMs = waitMilliseconds(timeout - elapsed);
        }
        process.waitForFinished(waitMs);
    }

    stdErr = wholeText(process.readAllStandardError());
    stdOut = wholeText(process.readAllStandardOutput());
    kDebug3(KD_LOG) << "KDScriptsExecutor:: execution completed";

    int code = process.exitCode();
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    if (!crashed && code == 0)
        return 0;
    if (crashed) {
        stdErr = QStringLiteral("Process Crashed with exit code: %1! [stderr]").arg(code) + stdErr;
        code = -1;
    }
    if (!quiet)
        kDebugError(KD_LOG) << QStringLiteral("%1 exited with status %2. %3. %4").arg(command, QString::number(code), stdErr, stdOut);
    lastError = QStringLiteral("exited with status %1. %2. %3").arg(QString::number(code), stdErr, stdOut);
    return code;
}
