#ifndef KDAEMONPEER_H
#define KDAEMONPEER_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

/// Who may answer at a daemon's socket, or hold a daemon's pid file. The
/// sockets and pid files lie in the installation's shared temporary
/// directory, where any user of the web server's group can listen at a name or
/// put a file while the daemon is stopped. A daemon of this node runs as the
/// user that starts it: root, this process's user, or one of the users the
/// installation itself names: the owner of its etc/ directory, and the web
/// server's user as that owner's KovoGlobalDirectives.ini names it
/// (kovo.httpd_uid). A process of such a named user is a daemon only while it
/// runs the installation's own program of that daemon (bin/<program>, the
/// very file, which only root or the owner can write): whatever else that
/// user runs (any hosted script, for the web server's user) can name itself,
/// write files and take locks, but cannot be that file. A client asks on the
/// connected socket before it sends anything, and treats any other peer as no
/// daemon at all.
class KDaemonPeer
{
public:
    /// The daemons' programs, by their file names under bin/. ProgramCount
    /// names none: only root's and this process's user's processes pass for
    /// it.
    enum Program
    {
        Nca,
        Apd,
        Taskd,
        Eventd,
        Statsd,
        Sessd,
        ProgramCount
    };
    /// The program's file name ("taskd").
    static const char* programName(Program program);
    /// The program of that file name; false when no daemon has it.
    static bool programNamed(const QString& name, Program& program);

    /// Whether the peer of the connected Unix socket `fd` is the daemon that
    /// runs `program` (isDaemonProcess, for the peer's pid and uid). `peerUid`
    /// (when given) receives the peer's uid, or uid_t(-1) when the system
    /// cannot tell, which is refused as well. Only system calls: usable in a
    /// crash handler (what the installation names is read beforehand, by
    /// trustInstallation).
    static bool isDaemon(int fd, Program program, uid_t* peerUid = nullptr);

    /// The users an installation names for its daemons; uid_t(-1) for none.
    struct Users
    {
        uid_t owner;
        uid_t webServer;
    };
    /// An installed program's file, by device and inode; inode 0 when there is
    /// none that only root or the installation's owner can write.
    struct Binary
    {
        dev_t device;
        ino_t inode;
    };
    /// What an installation names: its daemon users and its programs.
    struct Installation
    {
        Users users;
        Binary programs[ProgramCount];
    };

    /// Whether `uid` is one of those users: root, this process's effective
    /// user, or one the installation names (uid_t(-1) never is). Only system
    /// calls. For the owner of a file a daemon leaves in the shared folders;
    /// whether a process is the daemon takes isDaemonProcess.
    static bool isDaemonUser(uid_t uid);
    /// The same with the users of `users` in place of those taken by
    /// trustInstallation.
    static bool isDaemonUser(uid_t uid, const Users& users);

    /// Whether process `pid`, which runs as `uid`, is a daemon of this node
    /// running `program`: a process of root or of this process's effective
    /// user is (the caller still tells a stale pid by the process's name); one
    /// of another user only when that user is one the installation names and
    /// /proc/<pid>/exe is the installed program's file. A process of the
    /// installation's owner that this process may not examine (a caller of
    /// a third user) is taken at its user: the owner can replace the program
    /// anyway. Only system calls.
    static bool isDaemonProcess(pid_t pid, uid_t uid, Program program);
    /// The same with `installation` in place of what trustInstallation took.
    static bool isDaemonProcess(pid_t pid, uid_t uid, Program program, const Installation& installation);
    /// The effective user of process `pid` (the owner of /proc/<pid>), or
    /// uid_t(-1) when it is gone.
    static uid_t processUser(pid_t pid);

    /// isDaemon, with one WARNING on `log` naming `path` and the peer's uid
    /// when the peer is refused.
    static bool check(int fd, const QString& path, Program program, KDebug::StreamId log);

    /// Reads what the installation whose etc/ directory is `etcDir` names
    /// (replacing what an earlier call took; an empty text forgets it). The
    /// owner counts only when neither etc/ nor the directory holding it can
    /// be written by anyone but their owner, and the directory holding it is
    /// root's or etc/'s owner's; the web server's user only when, besides,
    /// the global directives file is a plain file of root or of that owner
    /// that no one else can write; a program under bin/ (beside etc/) only
    /// when it is a plain file, and bin/ and the directory holding it are
    /// directories, each of root or of that owner and none that others can
    /// write. Why a user the installation names was not taken, for the
    /// caller's log; empty when nothing was left out (a missing directory or
    /// file names no one).
    static QString trustInstallation(const QString& etcDir);
    /// What trustInstallation reads, without taking it: the users, and in
    /// `problem` (when given) the text it would hand back.
    static Users installationUsers(const QString& etcDir, QString* problem = nullptr);
    /// The users and the programs, without taking them.
    static Installation installation(const QString& etcDir, QString* problem = nullptr);
    /// The users taken by trustInstallation; uid_t(-1) for none.
    static uid_t installationOwner();
    static uid_t webServerUser();
};

#endif // KDAEMONPEER_H
