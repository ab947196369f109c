#ifndef KDAEMONPIDFILE_H
#define KDAEMONPIDFILE_H

#include "KDaemonPeer.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <sys/types.h>

/// Which process is daemon P of an installation, the same rule as the
/// control scripts' (share/daemon_process.sh):
///
/// 1. The daemon a control script started: the script keeps a record of it,
///    "<pid> <start time> <uid>", in the starter's own control folder
///    (var/control/<starter's uid>/<pid name>.started, mode 0700, which
///    nobody but root and that user can write). Root's record names the
///    daemon whatever the declaration says now (root started it); another
///    user's record names only a process of that very user, and, while that
///    user is not of P's set, only one that surely started before the
///    declaration last changed. Either counts while that process lives: the
///    same start time, the program's whole name (a name holding a line feed
///    is another's) and the recorded user as its real, effective and saved
///    user.
/// 2. A dead daemon's pid: a record (a file as in 1, of its folder's user)
///    whose pid is gone or now has another start time tells that the daemon
///    it names has ended. A pid file naming that pid names nothing then,
///    when the record is root's or the pid file is of the record's user:
///    another process that took the pid (another installation's daemon of
///    that name) is never taken for this one.
/// 3. Else the pid file tmp/<pid name>.pid, as the daemon writes it: a plain
///    file with one name that only its owner can write, of a user of P's set
///    (KDaemonUsers), naming a live process of the program's whole name
///    whose users are all of that set (and are the file's owner, for a file
///    not root's).
///
/// A pid file holds decimal digits without sign, space or leading zero, at
/// most one final LF after them; a record its three numbers so, one space
/// between them. A NUL byte anywhere, or anything else, names no process.
///
/// "Surely started before the declaration changed": the change is the later
/// of the declaration's and etc/'s modification times (a removal or a rename
/// changes etc/'s), both root's or the owner's alone; the process started at
/// the boot time plus its start ticks. The boot time is /proc/stat's btime,
/// the same whole seconds for every reader; its unknown fraction counts as a
/// whole second, and a start time cut to whole ticks as two ticks more:
///     (btime + 1) s + (start + 2) ticks < the change
/// (in nanoseconds, a tick being 1e9 / CLK_TCK of them). The same inputs
/// give the scripts and every process the same verdict, run after run.
class KDaemonPidFile
{
public:
    /// The pid `content` holds under that rule; 0 for anything else.
    static qint64 parse(const QByteArray& content);
    /// The pid the open file `fd` holds from its start (read with pread).
    static qint64 read(int fd);
    /// The start time of process `pid` in clock ticks since boot (field 22
    /// of /proc/<pid>/stat); -1 when there is no such process.
    static qint64 startTime(qint64 pid);

    /// A daemon found; pid 0 when none is.
    struct Found
    {
        qint64 pid = 0;
        /// The process's user.
        uid_t user = uid_t(-1);
        /// Why a file at the daemon's names was not taken, for a log;
        /// empty when there was none or nothing to say.
        QString ignored;
        /// Why the pid file could not be opened (errno), 0 when it was.
        int openError = 0;
    };

    /// A record of a daemon that has ended (rule 2): the pid it names and
    /// the user whose control folder holds it.
    struct Ended
    {
        qint64 pid = 0;
        uid_t starter = uid_t(-1);
    };

    /// Rule 1: the daemon a control script started, read from the control
    /// folders this process may read (root's only as root). When none is,
    /// `ended` (if given) gets the records of daemons that have ended.
    static Found started(const QString& installDir, const QString& pidName, const QString& program,
                         QVector<Ended>* ended = nullptr);
    /// Rule 3: the daemon that the pid file `pidFile` names, a process of
    /// that name of a user of `program`'s set.
    static Found named(const QString& pidFile, const QString& processName, KDaemonPeer::Program program);
    /// Rule 1, else rule 3 but for rule 2's pids: the daemon of the
    /// installation whose pid file is `pidFile` (tmp/<pid name>.pid; the
    /// record is <pid name>.started).
    static Found running(const QString& installDir, const QString& pidFile, const QString& processName,
                         KDaemonPeer::Program program);

    /// The name a control script runs `program` under, which names its pid
    /// file and record ("Eventd" for eventd); the program's name for those
    /// that have no script.
    static const char* pidName(KDaemonPeer::Program program);
    /// Whether live process `pid` bears the program's name (the kernel keeps
    /// 15 characters of it).
    static bool isNamed(qint64 pid, const QString& program);
    /// The real, effective and saved user of process `pid`; false when it is
    /// gone.
    static bool usersOf(qint64 pid, uid_t& real, uid_t& effective, uid_t& saved);

private:
    /// named(), and the owner of the pid file when it is a plain file.
    static Found namedBy(const QString& pidFile, const QString& processName, KDaemonPeer::Program program,
                         uid_t& owner);
};

#endif // KDAEMONPIDFILE_H
