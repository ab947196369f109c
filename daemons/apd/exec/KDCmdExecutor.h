#ifndef KDCMDEXECUTOR_H
#define KDCMDEXECUTOR_H

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

/// Runs one program to its end for the deployment daemon: its arguments go to
/// it one by one (never through a shell), extra environment pairs are laid over
/// the daemon's own, standard output and standard error are captured. Built,
/// run once and dropped by its user; no child outlives `exec`.
class KDCmdExecutor
{
public:
    typedef QList<QPair<QString, QString>> Environment;

    KDCmdExecutor(QString program, const QStringList& arguments, const Environment& environment = Environment());

    /// Runs the program and waits for it: 0 for exit code 0, the exit code
    /// when it is not 0, -1 when the program crashed, 1 when it did not start
    /// or was still running after `timeout` seconds (then it is killed). A
    /// `timeout` of 0 sets no limit. `quiet` keeps the error lines out of the
    /// log (and a failed start or a time-out out of `lastError`).
    int exec(quint64 timeout, bool quiet = false);

    /// "<program> <arguments joined by blanks>", as messages name the run.
    QString commandLine() const;

    /// Run the program as this user and group when the daemon runs as root
    /// (supplementary groups dropped); ids of 0 or below keep the daemon's.
    /// A child that cannot give up the rights exits with 126 before the
    /// program starts.
    void setCredentials(int uid, int gid);

    QString lastError;
    QString stdOut;
    QString stdErr;

private:
    QString _program;
    QStringList _arguments;
    Environment _environment;
    int _uid = -1;
    int _gid = -1;
};

#endif // KDCMDEXECUTOR_H
