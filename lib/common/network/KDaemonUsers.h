#ifndef KDAEMONUSERS_H
#define KDAEMONUSERS_H

#include "KDaemonPeer.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include <cstddef>
#include <sys/types.h>

/// The users the installation's daemons run as, as root or the installation's
/// owner declares them in etc/kovo_daemon_users.conf: lines
/// `<program>=<user>`, empty lines and `#` comments, nothing else (the same
/// grammar share/daemon_users.sh reads). A program not declared runs as the
/// installation's owner, the owner (st_uid) of the real etc/. The users whose
/// processes and files count as daemon P of this node ("P's set") are root,
/// the owner and P's declared user; with an invalid declaration only root and
/// the owner, and the daemon itself refuses to start.
///
/// Two units: the grammar (KDaemonUsersGrammar.cpp: read and what a
/// Declaration answers) and the process's state (KDaemonUsersState.cpp: take,
/// refresh, the lock-free checks, the shared room, laid out in
/// KDaemonUsersState.h); the tests' hooks are tests/support's
/// KDaemonUsersTesting, compiled into tests alone.
class KDaemonUsers
{
public:
    /// The file's name under etc/.
    static const char* fileName();
    /// The user database's name of `uid`; empty when it knows none.
    static QString userName(uid_t uid);

    struct User
    {
        uid_t uid = uid_t(-1);
        gid_t gid = gid_t(-1);
        QString name;
    };

    /// What one installation declares.
    struct Declaration
    {
        /// The declaration's path (under etc/ as given, a link not resolved).
        QString file;
        /// The owner of the real etc/; uid_t(-1) when there is no etc/.
        uid_t owner = uid_t(-1);
        /// The group of the real etc/: the owner's group when the user
        /// database does not know the owner.
        gid_t ownerGroup = gid_t(-1);
        /// "<file>: <reason>" when the file is invalid; empty otherwise.
        QString problem;
        /// The declared users; uid uid_t(-1) for a program not declared.
        User declared[KDaemonPeer::ProgramCount];

        bool hasInstallation() const { return owner != uid_t(-1); }
        bool isValid() const { return problem.isEmpty(); }
        /// The user `program` runs as: the declared one, or the owner (its
        /// name, or the uid when it has none). No uid when there is no
        /// installation or the file is invalid.
        User user(KDaemonPeer::Program program) const;
        /// P's set: root first, then the owner and the declared user, without
        /// repetitions (root and the owner alone for an invalid file).
        QVector<uid_t> set(KDaemonPeer::Program program) const;
        bool inSet(uid_t uid, KDaemonPeer::Program program) const;
    };

    /// Reads the declaration of the installation whose etc/ is `etcDir`
    /// (which may be a link to a directory elsewhere), taking nothing.
    static Declaration read(const QString& etcDir);

    /// Reads and takes the declaration for this process, the one every check
    /// of a daemon asks from then on. For the same etc/ as before it reads
    /// nothing now unless refresh would (the file changed, and a second has
    /// gone since it was last looked at); another etc/ is read at once. An
    /// empty text forgets it. The problem, for the caller's log; empty when
    /// the file is valid or missing.
    static QString take(const QString& etcDir);
    /// Keeps the declaration taken as the file is now, without a restart:
    /// at most once a second it looks at the file and at etc/ (their status,
    /// no reading), and reads the file again when its identity (device,
    /// inode), times (modification, change), size, mode, owner, links or its
    /// being there at all changed, or etc/ is another directory or has
    /// another owner, group or mode. A
    /// removed file declares nothing from then on; an invalid one leaves root
    /// and the owner. Not in a signal handler (it may stat, allocate and
    /// lock); the checks of KDaemonPeer other than isDaemon call it.
    static void refresh();
    /// What take read, as refresh keeps it (an empty declaration when nothing
    /// was taken).
    static Declaration taken();
    /// The declaration of the installation whose etc/ is `etcDir`: the one
    /// taken (as refresh keeps it) when it is that one, else read now.
    static Declaration of(const QString& etcDir);

    /// Whether `uid` is in `program`'s set of the declaration taken, as it
    /// was read last: it never looks at the file. With none taken, root
    /// alone is. Lock-free reads of one consistent reading, never a mix of
    /// two: usable in a signal handler (the crash handler's path).
    static bool inSet(uid_t uid, KDaemonPeer::Program program);
    /// A number that moves with every reading inSet answers from (a take, a
    /// reading again after a change): a client that remembers it when it
    /// checks its peer asks inSet again only when it moved. Lock-free, usable
    /// in a signal handler; 0 before anything was taken.
    static unsigned generation();

    /// Where several copies of this reader in one process keep one state,
    /// so that the process reads the file once and every copy sees each new
    /// reading: an engine extension carries a copy of its own, and all of
    /// them take the room the process keeps under `key` (`size` bytes,
    /// aligned as malloc aligns, zeroed, then set up once by `make`). The
    /// key names the room's layout: a copy of another layout takes another
    /// room and reads for itself.
    struct Room
    {
        const char* key;
        size_t size;
        void (*make)(void* room);
    };
    static Room room();
    /// This copy keeps its state in `room` (made by room().make) from now
    /// on, before it takes anything; what it took before is left behind.
    static void share(void* room);
};

#endif // KDAEMONUSERS_H
