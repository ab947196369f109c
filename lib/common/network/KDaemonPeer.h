#ifndef KDAEMONPEER_H
#define KDAEMONPEER_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

/// Who may answer at a daemon's socket, or hold a daemon's pid file. The
/// sockets and pid files lie in the installation's shared temporary
/// directory, where any user of the web server's group can listen at a name or
/// put a file while the daemon is stopped. A process, a peer or a file's owner
/// counts as daemon P of this node when its user is in P's set (KDaemonUsers:
/// root, the installation's owner, and the user etc/kovo_daemon_users.conf
/// declares for P). Nothing else counts: not the program a process runs, nor
/// its name, nor being this process's own user. A client asks on the
/// connected socket before it sends anything, and treats any other peer as no
/// daemon at all.
class KDaemonPeer
{
public:
    /// The daemons' programs, by their file names under bin/. ProgramCount
    /// names none: only root's and the installation owner's processes pass
    /// for it.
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

    /// Whether the peer of the connected Unix socket `fd` is daemon
    /// `program`: its uid is in the program's set of the declaration this
    /// process took (KDaemonUsers::take), as it was read last: it does not
    /// look at the file again. `peerUid` (when given) receives the peer's
    /// uid, or uid_t(-1) when the system cannot tell, which is refused as
    /// well. Only system calls and lock-free reads: the crash handler's path,
    /// usable in a signal handler. Elsewhere check, which keeps the
    /// declaration as the file is now.
    static bool isDaemon(int fd, Program program, uid_t* peerUid = nullptr);
    /// Whether `uid` is in `program`'s set: for a process of that user, or a
    /// file of that owner left in the shared folders. Keeps the declaration
    /// as the file is now first (KDaemonUsers::refresh): not in a signal
    /// handler.
    static bool isDaemonUser(uid_t uid, Program program);
    /// The effective user of process `pid` (the owner of /proc/<pid>), or
    /// uid_t(-1) when it is gone.
    static uid_t processUser(pid_t pid);

    /// Whether the peer of the connected socket `fd` has closed its end (its
    /// process ended, or it stopped taking what is sent): the connection
    /// carries nothing more, whoever answers at the name now.
    static bool peerHasClosed(int fd);

    /// isDaemon on the declaration as the file is now (as isDaemonUser),
    /// with one WARNING on `log` naming `path` and the peer's uid when the
    /// peer is refused; the same peer (uid and pid) refused again at that
    /// path is not logged again. Not in a signal handler.
    static bool check(int fd, const QString& path, Program program, KDebug::StreamId log);

    /// What a client keeps of the daemon it is connected to, so that a change
    /// of the declaration reaches a connection made before it: the peer's
    /// user and the declaration's generation (KDaemonUsers::generation) when
    /// it was checked. Before each send the client asks holds(): a number
    /// compared, and only when the declaration was read again since, the
    /// peer's user checked again. A peer no longer in the set is refused as
    /// check refuses one (logged once), and the client closes the connection
    /// before it sends anything more, as for a daemon that is not there; a
    /// peer that has closed its end since (its daemon stopped or restarted,
    /// as another user perhaps) is refused so without a line: nothing
    /// reaches it any more, and the next connect asks whoever answers now.
    class Connection
    {
    public:
        /// check, remembering the peer and the generation it was checked on;
        /// a refused peer leaves nothing remembered.
        bool check(int fd, const QString& path, Program program, KDebug::StreamId log);
        /// Nothing remembered: holds() answers true (a TCP peer, or none).
        void forget() { _checked = false; }
        /// Whether the peer checked is still daemon `program`, on the
        /// declaration as the file is now (KDaemonUsers::refresh first: a
        /// look at the clock, and at the file once a second). Not in a
        /// signal handler.
        bool holds();

    private:
        QString _path;
        KDebug::StreamId _log;
        Program _program = ProgramCount;
        uid_t _uid = uid_t(-1);
        pid_t _pid = 0;
        unsigned _generation = 0;
        int _fd = -1;
        bool _checked = false;
    };
};

#endif // KDAEMONPEER_H
