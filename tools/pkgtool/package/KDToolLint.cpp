#include "KDToolLint.h"

#include <QtCore/QProcess>

KDToolLint::KDToolLint(const QString& dir, const QString& phpExe)
    : _dir(dir), _phpExe(phpExe)
{
}

int KDToolLint::lint(const QStringList& names)
{
    const QDir dir(_dir.isEmpty() ? QStringLiteral(".") : _dir);
    for (const QString& name : names) {
        const QString path = dir.absoluteFilePath(name);
        if (!QFileInfo::exists(path))
            continue;
        const int result = lint(path);
        if (result != 0)
            return result;
    }
    return 0;
}

int KDToolLint::lint(const QString& path)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(_phpExe, {QStringLiteral("-l"), path});
    if (!process.waitForStarted(_timeoutMs)) {
        _errorText = process.errorString();
        return FAILED;
    }
    if (!process.waitForFinished(_timeoutMs)) {
        // An interpreter that hangs has not shown the file to be sound.
        process.kill();
        process.waitForFinished(_timeoutMs);
        _errorText = QStringLiteral("Lint error:\ntimed out");
        return FAILED;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        _errorText = QStringLiteral("Lint error:\n") + process.errorString();
        return FAILED;
    }
    // PHP writes the message with a "PHP " prefix when it goes to its log
    // on standard error, without one when it goes to standard output.
    QByteArray kept;
    while (process.canReadLine()) {
        kept = process.readLine();
        if (kept.startsWith("Parse error:") || kept.startsWith("PHP Parse error:"))
            break;
    }
    const int code = process.exitCode();
    if (code != 0)
        _errorText = QStringLiteral("Lint error:\n") + QString::fromLocal8Bit(kept);
    return code;
}
