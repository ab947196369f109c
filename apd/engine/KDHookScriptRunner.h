#ifndef KDHOOKSCRIPTRUNNER_H
#define KDHOOKSCRIPTRUNNER_H

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// Runs one PHP hook script of a package or of the server, which is code
/// that came with the package: as the web server's user and group (never
/// with the daemon's rights when the daemon runs as root), with the hook
/// environment added to the daemon's own (a later pair of a name wins).
class KDHookScriptRunner
{
public:
    typedef QList<QPair<QString, QString>> Environment;

    /// `php` and `phpIni` are the active PHP version's; a non-empty
    /// `commandLine` (words, double quotes grouping) replaces the PHP
    /// program and its options. Ids of 0 or below keep the daemon's.
    KDHookScriptRunner(const QString& php, const QString& phpIni, const QString& commandLine, int timeoutSeconds,
                       int uid, int gid);
    virtual ~KDHookScriptRunner() = default;

    /// True when the script ended with status 0. Otherwise `failure` holds
    /// what went wrong: the script's standard output when it printed one,
    /// else its standard error, else the reason (not started, timed out,
    /// crashed, exit status).
    virtual bool run(const QString& script, const Environment& environment, QString& failure);

    /// The program and arguments that run the script.
    QStringList commandFor(const QString& script) const;

private:
    QString _php;
    QString _phpIni;
    QString _commandLine;
    int _timeoutSeconds;
    int _uid;
    int _gid;
};

#endif // KDHOOKSCRIPTRUNNER_H
