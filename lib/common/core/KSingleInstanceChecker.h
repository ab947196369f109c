#ifndef KSINGLEINSTANCECHECKER_H
#define KSINGLEINSTANCECHECKER_H

#include <QtCore/QString>

#include <memory>

/// Keeps a second daemon of the same installation from running: the running
/// one holds an exclusive flock on a file for as long as its process lives.
/// The lock is on the open file, so it passes with the descriptor to a
/// detached child and stays with whichever process keeps it open.
///
/// Two kinds of file:
/// - a lock file "<temp dir>/<name><INSTALLATION_UID>" with no content
///   (the name constructor);
/// - a daemon's pid file (pidFile()): the holder writes its id into the very
///   file it locks, so a refused start can say who runs.
class KSingleInstanceChecker
{
public:
    /// Opens (creates) the lock file; a failure is logged, never thrown.
    explicit KSingleInstanceChecker(const QString& name);
    /// Closes the file, which releases the lock.
    ~KSingleInstanceChecker();

    /// A checker over the pid file at `path`; nothing is opened before
    /// markAsRunning().
    static std::unique_ptr<KSingleInstanceChecker> pidFile(const QString& path);

    /// False only when another process holds the lock. A file that could not
    /// be opened or locked for another reason is logged and counts as success.
    /// A pid file found unsafe to write (a link, not a regular file, another
    /// owner's) is replaced by a file of our own, never written through.
    bool markAsRunning();

    /// When markAsRunning() was refused: the id the holder wrote into the pid
    /// file, 0 while the holder has written none yet.
    qint64 holderPid() const { return _holderPid; }

    /// Writes `pid` into the locked pid file, replacing its content. False when
    /// there is no locked file or the write failed.
    bool writePid(qint64 pid);
    bool hasWrittenPid() const { return _pidWritten; }
    /// Removes the locked pid file (a start that did not come through). The
    /// lock is kept until the object goes.
    void removePidFile();

    const QString& filePath() const { return _filePath; }

private:
    KSingleInstanceChecker() = default;
    KSingleInstanceChecker(const KSingleInstanceChecker&) = delete;
    KSingleInstanceChecker& operator=(const KSingleInstanceChecker&) = delete;

    bool lockPidFile();

    QString _name;
    int _fd = -1;
    QString _filePath;
    bool _isPidFile = false;
    qint64 _holderPid = 0;
    bool _pidWritten = false;
};

#endif // KSINGLEINSTANCECHECKER_H
