#ifndef DAEMONFILES_HANDOVER_H
#define DAEMONFILES_HANDOVER_H

#include "DaemonNames.h"
#include "SafeFolder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <sys/stat.h>
#include <vector>

namespace DaemonFiles
{
/// The user a daemon is about to run as, and whose files count as its own.
struct DaemonUser
{
    uid_t uid = 0;
    gid_t gid = 0;
    /// Its name, for what is said.
    QByteArray name;
    /// The daemon's set: root, the installation's owner, its declared user.
    QList<uid_t> set;
    /// The user the daemon ran as until a restart stopped it, when it did.
    bool stopped = false;
    uid_t stoppedUid = 0;
    Trusted trusted;
};

/// Root's hand-over before it starts a daemon as its user: what an earlier
/// user of the daemon left at its names is handed to that user or removed.
/// A plain file with one name, of a user of the set (or of the user a
/// restart stopped), is given to the user, its mode kept but for what a
/// daemon never gives (others' access, the execute and set-id bits);
/// anything else not the user's (a socket, a link, a FIFO, a directory, a
/// file of anyone else, a file with a second name) is removed, and so is a
/// name not to keep that is not the user's, with the semaphore a key file
/// was made for; what is the user's already stays.
class HandOver
{
public:
    explicit HandOver(const DaemonUser& user) : _user(user) {}

    /// Does it for each name, each folder opened once; a folder that does
    /// not exist holds nothing to hand over. What cannot be done safely is
    /// said in one line naming the file, into `said`, and left.
    void run(const std::vector<OwnName>& names, QList<QByteArray>* said) const;

    enum Decision { Give, Remove, Leave };
    /// What is done to a file of that status at a name (`keep`: one to keep).
    Decision decide(const struct stat& status, bool keep) const;

private:
    void handle(const Folder& folder, Room& room, const QByteArray& name, bool keep, QList<QByteArray>* said) const;
    void giveFile(int pinned, const struct stat& status, const QByteArray& path, QList<QByteArray>* said) const;
    void removeName(const Folder& folder, Room& room, const QByteArray& name, const struct stat& status, bool keep,
                    QList<QByteArray>* said) const;

    const DaemonUser& _user;
};

/// Removes the System V semaphore that the key file `key` (its status, as
/// pinned) in `folder` was made for: its id file "<key>_semid" names it, a
/// plain file with one name of the key file's user; the key is the key
/// file's (ftok's, of project 1: the low bits of its device and inode), and
/// the key file's user created it. Once the key file goes nobody finds that
/// semaphore again. Anything else is left alone: in the shared tmp/ any user
/// of the web server's group can put a key file and an id file of its own,
/// whose key may be made to match another user's semaphore.
void dropSemaphore(const Folder& folder, const QByteArray& key, const struct stat& status);
/// The semaphore id that an id file's first bytes name: decimal digits (at
/// most ten, of an int) with at most one line feed after them; -1 for
/// anything else, a NUL byte included.
int semaphoreIdOf(const QByteArray& content);
} // namespace DaemonFiles

#endif // DAEMONFILES_HANDOVER_H
