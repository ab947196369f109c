#ifndef DAEMONFILES_DAEMONSTORE_H
#define DAEMONFILES_DAEMONSTORE_H

// The databases of a daemon that runs as a user of its own.
//
// A daemon declared for a user that is neither root nor the installation's
// owner keeps its SQLite databases in a folder of its own in the database
// directory, <data_dir>/db/<program>/, that this user may write; the database
// directory itself and every other daemon's databases stay the owner's.
// Every reader takes such a database from that folder while it exists,
// whoever the daemon runs as now (KovoServerInfo::sqliteDbFile), so a
// declaration that changes or goes keeps the store where it is: the folder
// is then handed to the daemon's new user.

#include "KovoDbFiles.h"
#include "MovedAside.h"
#include "SafeFolder.h"
#include "StoreChanges.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <sys/stat.h>

namespace DaemonFiles
{
struct StoreUsers
{
    /// The daemon, and the user and group it runs as now.
    QByteArray program;
    uid_t uid = 0;
    gid_t gid = 0;
    /// That user's name, for what is said (none: its uid is said).
    QByteArray name;
    /// The installation's owner (the owner of etc/) and etc/'s group.
    uid_t owner = 0;
    gid_t group = 0;
    /// The web server's user and group, 0 when the settings give none.
    int webUid = 0;
    int webGid = 0;
    /// The users declared for the programs with a store of their own.
    QHash<QByteArray, uid_t> declared;
    /// The group of eventd's declared user, when one is.
    bool eventdDeclared = false;
    gid_t eventdGid = 0;
};

class TakeBack;

/// Root's start of a daemon: the database directory given back when another
/// user has it, or anything in it (TakeBack), and the daemon's store given
/// to its user.
class DaemonStore
{
public:
    /// For the database directory `storeDir` of installation `install`;
    /// `program` is bin/daemonfiles itself, whose `read-database` reads a
    /// database taken back from another user.
    DaemonStore(const StoreUsers& users, const QByteArray& install, const QByteArray& storeDir,
                const QByteArray& program);
    ~DaemonStore();

    /// For a user that is neither root nor the owner: the daemon's folder
    /// is made, or the one there handed to that user; for root or the
    /// owner, a folder that an earlier declaration left is handed to them,
    /// and nothing else is done. First the database directory is given back
    /// (TakeBack) when another user has it, or the daemon runs as one. What
    /// was moved aside, and which databases were taken back as new files,
    /// are said in one line each into `said`; a refusal is one line there
    /// too, and false: the start does not go on.
    bool give(QList<QByteArray>* said);

    /// The database files of the installation by their names (the
    /// database files' table, which holds KovoDB's names), each with its
    /// -journal, -wal and -shm beside it.
    static QStringList databases();
    /// The database that file name `name` is, or is the -journal, -wal or
    /// -shm of, byte for byte; empty for any other name.
    static QByteArray databaseOf(const QByteArray& name);
    /// The databases of `program`'s store.
    static QList<QByteArray> storeFiles(const QByteArray& program);
    /// The owner, group and mode a fresh installation gives database `name`.
    KovoDbFiles::Form freshForm(const QByteArray& name) const;

private:
    friend class TakeBack;

    bool giveStore();
    /// The store folder `name` of `program` in `parent` (`shown` its path),
    /// handed to uid:gid with `mode`: taken from its user first, its
    /// databases given (or, going to root or the owner from another user,
    /// made anew), anything else moved aside; planned into the changes.
    bool planHand(const Folder& parent, const QByteArray& name, const QByteArray& program, uid_t uid, gid_t gid,
                  mode_t mode, const QByteArray& shown);
    /// planHand, then made.
    bool hand(const Folder& parent, const QByteArray& name, const QByteArray& program, uid_t uid, gid_t gid,
              mode_t mode, const QByteArray& shown);
    bool make(const QByteArray& store, gid_t group, mode_t mode);
    bool beside(const QByteArray& storePath, const QByteArray& program);
    bool holds(const Folder& folder, const QByteArray& program) const;
    /// Another daemon's store folder `name`, of uid `uid`, met in the
    /// database directory: left for that daemon's start when it is declared
    /// for that user, handed to the owner when it holds a database, else
    /// moved aside.
    void takeOtherStore(const QByteArray& name, uid_t uid);
    bool refuse(const QByteArray& reason) { return _changes.refuse(reason); }
    /// `name` in the database directory moved aside once the changes are
    /// made.
    void moveAside(const QByteArray& name);
    /// What is at `name` there once they are: false when nothing is, or
    /// what is there goes aside.
    bool present(const QByteArray& name, struct stat* status) const;
    bool needsRebuild(uid_t from, uid_t to) const;
    gid_t storeGroup(const QByteArray& program, gid_t gid) const;
    static mode_t storeMode(const QByteArray& program);
    void sayWhatWasDone(QList<QByteArray>* said);

    StoreUsers _users;
    Trusted _trusted;
    QByteArray _install;
    QByteArray _storeDir;
    Folder _dir;
    MovedAside _aside{_dir};
    StoreChanges _changes;
    QSet<QByteArray> _goingAside;
    /// Whether var/db itself was another user's (an earlier recipe's mark),
    /// and whose.
    bool _tookBackDir = false;
    uid_t _dirWasOf = 0;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_DAEMONSTORE_H
