#ifndef KSINGLEINSTANCECHECKER_H
#define KSINGLEINSTANCECHECKER_H

#include <QtCore/QString>

/// Keeps a second daemon of the same installation from running: the running
/// one holds an exclusive flock on "<temp dir>/<name><INSTALLATION_UID>" for
/// as long as its process lives. The file carries no content.
class KSingleInstanceChecker
{
public:
    /// Opens (creates) the lock file; a failure is logged, never thrown.
    explicit KSingleInstanceChecker(const QString& name);
    /// Closes the file, which releases the lock.
    ~KSingleInstanceChecker();

    /// False only when another process holds the lock. A file that could not
    /// be opened or locked for another reason is logged and counts as success.
    bool markAsRunning();

    const QString& filePath() const { return _filePath; }

private:
    KSingleInstanceChecker(const KSingleInstanceChecker&) = delete;
    KSingleInstanceChecker& operator=(const KSingleInstanceChecker&) = delete;

    QString _name;
    int _fd;
    QString _filePath;
};

#endif // KSINGLEINSTANCECHECKER_H
