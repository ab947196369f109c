#ifndef KDAEMONUSERS_H
#define KDAEMONUSERS_H

#include "KDaemonPeer.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include <sys/types.h>

/// The users the installation's daemons run as, as root or the installation's
/// owner declares them in etc/kovo_daemon_users.conf: lines
/// `<program>=<user>`, empty lines and `#` comments, nothing else (the same
/// grammar share/daemon_users.sh reads). A program not declared runs as the
/// installation's owner, the owner (st_uid) of the real etc/. The users whose
/// processes and files count as daemon P of this node ("P's set") are root,
/// the owner and P's declared user; with an invalid declaration only root and
/// the owner, and the daemon itself refuses to start.
class KDaemonUsers
{
public:
    /// The file's name under etc/.
    static const char* fileName();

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
    /// of a daemon takes; for the same etc/ as before, what was read then
    /// (once a process). An empty text forgets it. The problem, for the
    /// caller's log; empty when the file is valid or missing.
    static QString take(const QString& etcDir);
    /// What take read (an empty declaration when nothing was taken).
    static Declaration taken();
    /// The declaration of the installation whose etc/ is `etcDir`: what take
    /// read when it read that one, else read now.
    static Declaration of(const QString& etcDir);

    /// Whether `uid` is in `program`'s set of the declaration taken. With
    /// none taken, root alone is. Only lock-free reads: usable in a signal
    /// handler.
    static bool inSet(uid_t uid, KDaemonPeer::Program program);
};

#endif // KDAEMONUSERS_H
