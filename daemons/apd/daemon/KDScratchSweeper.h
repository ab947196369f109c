#ifndef KDSCRATCHSWEEPER_H
#define KDSCRATCHSWEEPER_H

#include <QtCore/QString>

/// The package handlers' unpacking directories and package files under
/// "<temp dir>/apd/" stay behind when apd is killed in the middle of an
/// operation. The folder itself is the daemon's own in a directory that the
/// web server's group can write: made anew at each start unless it is a
/// directory of ours that nobody else can write (never a link). At start-up apd removes them, but never under another apd
/// that still works there (one of another installation sharing the temporary
/// directory; one of this installation is refused at start): every apd holds
/// a shared lock on "<temp dir>/apd/.apd.lock" for as long as it lives, and
/// only a process that gets the lock for itself alone sweeps.
class KDScratchSweeper
{
public:
    KDScratchSweeper() = default;
    /// Gives the lock back.
    ~KDScratchSweeper();
    KDScratchSweeper(const KDScratchSweeper&) = delete;
    KDScratchSweeper& operator=(const KDScratchSweeper&) = delete;

    /// Makes the folder the daemon's (mode 0700), takes the shared lock
    /// (once) and, when no other apd holds it and `removeLeftovers` is set,
    /// removes the leftovers first. Returns how many were removed. Throws
    /// KException when the folder cannot be had; other failures are logged.
    int start(const QString& tempDir, bool removeLeftovers);

private:
    int _lockFd = -1;
};

#endif // KDSCRATCHSWEEPER_H
