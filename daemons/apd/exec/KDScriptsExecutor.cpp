#include "KDScriptsExecutor.h"

#include "KDCommon.h"
#include "KDConfig.h"

KDScriptsExecutor::KDScriptsExecutor(const QString& phpCliPath, const QString& phpIniPath)
    : phpCliPath(phpCliPath), phpIniPath(phpIniPath)
{
}

QStringList KDScriptsExecutor::splitCommandLine(const QString& text)
{
    QStringList words;
    QString word;
    bool quoted = false;
    const auto endWord = [&] {
        if (!word.isEmpty())
            words << word;
        word.clear();
    };
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') && !quoted) {
            endWord();
        } else if (c == QLatin1Char('"')) {
            endWord();
            quoted = !quoted;
        } else {
            word += c;
        }
    }
    endWord();
    return words;
}

bool KDScriptsExecutor::execPHPScript(const QString& scriptPath, const KDCmdExecutor::Environment& environment,
                                      const KDConfig* config)
{
    QStringList arguments;
    if (config)
        arguments = splitCommandLine(config->getHookScriptPhpBinary());
    QString program;
    if (!arguments.isEmpty()) {
        program = arguments.takeFirst();
    } else {
        program = phpCliPath;
        arguments = QStringList{QStringLiteral("-c"), phpIniPath,
                                QStringLiteral("-d"), QStringLiteral("html_errors=0"),
                                QStringLiteral("-d"), QStringLiteral("display_errors=stderr"),
                                QStringLiteral("-d"), QStringLiteral("opcache.enable=0"),
                                QStringLiteral("-q")};
    }
    arguments << scriptPath;
    kDebug3(KD_LOG) << "Executing:" << scriptPath;
    return doExecute(program, arguments, environment);
}

bool KDScriptsExecutor::doExecute(const QString& program, const QStringList& arguments,
                                  const KDCmdExecutor::Environment& environment)
{
    KDCmdExecutor executor(program, arguments, environment);
    executor.setCredentials(uid, gid);
    const int code = executor.exec(timeout, false);
    stdOut = executor.stdOut;
    stdErr = executor.stdErr;
    kDebug3(KD_LOG) << "exit code was:" << code;
    kDebug3(KD_LOG) << "stdout was:" << QStringLiteral("\"%1\"").arg(stdOut);
    kDebug3(KD_LOG) << "stderr was:" << QStringLiteral("\"%1\"").arg(stdErr);
    if (code == 0)
        return true;
    // A script that explains itself on standard output is reported by that.
    if (stdOut.isEmpty())
        lastError = executor.lastError;
    return false;
}
