#ifndef KDSCRIPTSEXECUTOR_H
#define KDSCRIPTSEXECUTOR_H

#include "KDCmdExecutor.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class KDConfig;

/// Runs one PHP hook script with the PHP command-line interpreter through
/// KDCmdExecutor and keeps what its caller needs to report a failure. One
/// executor may run several scripts in turn.
class KDScriptsExecutor
{
public:
    KDScriptsExecutor(const QString& phpCliPath, const QString& phpIniPath);
    virtual ~KDScriptsExecutor() = default;

    /// True when the script ended with exit code 0. With a configuration whose
    /// `kovo_deployment.hook_script_php_binary` is set, that command line (words
    /// split at blanks, double quotes grouping) runs the script instead of the
    /// interpreter and its default options.
    virtual bool execPHPScript(const QString& scriptPath, const KDCmdExecutor::Environment& environment,
                               const KDConfig* config);
    /// Runs one command line; on failure `lastError` takes the executor's
    /// text only when the program wrote nothing to standard output.
    bool doExecute(const QString& program, const QStringList& arguments,
                   const KDCmdExecutor::Environment& environment);

    /// The words of an interpreter override, as execPHPScript splits them.
    static QStringList splitCommandLine(const QString& text);

    QString lastError;
    QString phpCliPath;
    QString phpIniPath;
    QString stdOut;
    QString stdErr;
    /// Seconds each run may take; 0 sets no limit. Owners set it after construction.
    quint64 timeout = 300;
    /// The user and group the scripts run as when the daemon runs as root
    /// (hook scripts came with a package: never with the daemon's rights);
    /// 0 or below keeps the daemon's.
    int uid = -1;
    int gid = -1;
};

#endif // KDSCRIPTSEXECUTOR_H
