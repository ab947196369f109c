#ifndef KSINGLEINSTANCECHECKER_H
#define KSINGLEINSTANCECHECKER_H

#include "KDaemonPeer.h"

#include <QtCore/QString>

#include <memory>

/// Keeps a second daemon of the same installation from running: the running
/// one holds an exclusive write lock on a file for as long as its process
/// lives. The lock belongs to the open file description, so it passes with
/// the descriptor to a detached child and stays with whichever process keeps
/// it open. Only the daemon's user can take it: the file is its own, with
/// mode 0600 (also set on a file left by an older installation), and a write
/// lock needs a descriptor open for writing. What another user does at the
/// name (a flock or a read lock through a descriptor opened while the file
/// was readable, a file, link, FIFO, socket or directory of its own) stops
/// no start: the name gets a file of our own, never opened through a link.
///
/// Two kinds of file:
/// - a lock file "<temp dir>/<name><INSTALLATION_UID>" with no content
///   (the name constructor);
/// - a daemon's pid file (pidFile()): the holder writes its id into the very
///   file it locks, so a refused start can say who runs.
///
/// The daemon may also run as another user of its set (KDaemonUsers: root,
/// the owner of the installation whose temp dir holds the file, the user its
/// etc/kovo_daemon_users.conf declares for `program`). A plain file of such a
/// user that no one else can write, on which that daemon holds its lock,
/// keeps the start out as a lock of our own would, and is left alone: a lock
/// of a user other than root counts only while a live process of a user of
/// the set has the file open (for a pid file, the process it names). Any
/// other such file is a leftover, replaced. ProgramCount names no program:
/// only root's and the owner's locks then keep a start out.
class KSingleInstanceChecker
{
public:
    /// Opens (creates) the lock file; a failure is logged, never thrown.
    explicit KSingleInstanceChecker(const QString& name, KDaemonPeer::Program program = KDaemonPeer::ProgramCount);
    /// Closes the file, which releases the lock.
    ~KSingleInstanceChecker();

    /// A checker over the pid file at `path`; nothing is opened before
    /// markAsRunning().
    static std::unique_ptr<KSingleInstanceChecker> pidFile(const QString& path,
                                                           KDaemonPeer::Program program = KDaemonPeer::ProgramCount);

    /// False when another daemon holds the lock. A lock file that could not
    /// be opened or locked for another reason is logged and counts as
    /// success; a pid file that could not be had refuses too (problem()): a
    /// daemon never runs without it. Anything but a file of our own at the
    /// name is replaced by one, never written through.
    bool markAsRunning();
    /// Why markAsRunning() refused a pid file that no other daemon holds
    /// (the path and what is there); empty otherwise.
    const QString& problem() const { return _problem; }

    /// When markAsRunning() was refused: the id the holder wrote into the pid
    /// file while a process of that id runs; 0 while the holder has written
    /// none yet (or the file names a process that has ended).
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
    bool heldByAnotherDaemonUser();
    void openNamedLockFile();

    QString _name;
    KDaemonPeer::Program _program = KDaemonPeer::ProgramCount;
    int _fd = -1;
    QString _filePath;
    bool _isPidFile = false;
    bool _locked = false;
    qint64 _holderPid = 0;
    bool _pidWritten = false;
    QString _problem;
    bool _heldByAnotherDaemonUser = false;
};

#endif // KSINGLEINSTANCECHECKER_H
