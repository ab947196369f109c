#include "DaemonStore.h"

#include "KovoServerInfo.h"
#include "QuotedNames.h"
#include "TakeBack.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace DaemonFiles
{
namespace
{
const QList<QByteArray> kDatabaseAndJournals = {"", "-wal", "-shm", "-journal"};
/// How many of what an old file held besides are named for each.
const int LeftNamed = 10;

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

QByteArray groupName(gid_t gid)
{
    const group* found = ::getgrgid(gid);
    return found ? QByteArray(found->gr_name) : number(gid);
}

QByteArray quotedList(const QList<QByteArray>& names)
{
    QByteArray text;
    for (const QByteArray& name : names)
        text += (text.isEmpty() ? "" : ", ") + bashQuoted(name);
    return text;
}

Rebuild::Setting settingOf(const QByteArray& install, const QByteArray& program)
{
    Rebuild::Setting setting;
    setting.install = install;
    setting.program = program;
    return setting;
}
} // namespace

DaemonStore::DaemonStore(const StoreUsers& users, const QByteArray& install, const QByteArray& storeDir,
                         const QByteArray& program)
    : _users(users), _install(install), _storeDir(storeDir), _changes(_dir, _aside, settingOf(install, program))
{
    _trusted.owner = users.owner;
}

DaemonStore::~DaemonStore() = default;

QStringList DaemonStore::databases()
{
    QStringList names;
    for (const KovoDbFiles::File& file : KovoDbFiles::all())
        names << file.name;
    return names;
}

QByteArray DaemonStore::databaseOf(const QByteArray& name)
{
    // Asked of every name in the database directory: a table made once.
    static const QHash<QByteArray, QByteArray> files = [] {
        QHash<QByteArray, QByteArray> table;
        for (const QString& database : databases())
            for (const QByteArray& suffix : kDatabaseAndJournals)
                table.insert(database.toLatin1() + suffix, database.toLatin1());
        return table;
    }();
    return files.value(name);
}

QList<QByteArray> DaemonStore::storeFiles(const QByteArray& program)
{
    QList<QByteArray> files;
    for (const QString& file : KovoServerInfo::storeDatabases(QString::fromLatin1(program)))
        files << file.toLatin1();
    return files;
}

KovoDbFiles::Form DaemonStore::freshForm(const QByteArray& name) const
{
    return KovoDbFiles::freshForm(QString::fromLatin1(name), _users.owner, _users.group, _users.webUid,
                                  _users.webGid);
}

bool DaemonStore::needsRebuild(uid_t from, uid_t to) const
{
    return !_trusted.has(from) && _trusted.has(to);
}

gid_t DaemonStore::storeGroup(const QByteArray& program, gid_t gid) const
{
    // The issues module reads the monitor's databases in the web server's
    // processes, through the web server's group (which eventd gives its
    // files itself).
    return program == "eventd" && _users.webGid > 0 ? gid_t(_users.webGid) : gid;
}

mode_t DaemonStore::storeMode(const QByteArray& program)
{
    return program == "eventd" ? 0750 : 0700;
}

bool DaemonStore::give(QList<QByteArray>* said)
{
    if (storeFiles(_users.program).isEmpty())
        return true;
    struct stat status;
    if (::stat(_storeDir.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return true;
    QByteArray problem;
    const Folder::Outcome opened = Folder::open(_storeDir, _trusted, &_dir, &problem);
    if (opened == Folder::Missing)
        return true;
    const bool given = opened == Folder::Opened
                           ? giveStore()
                           : refuse("cannot keep the databases of " + _users.program + " in " + _storeDir + ": " + problem);
    _changes.drop();
    sayWhatWasDone(said);
    if (!given)
        *said << (_changes.refused() ? _changes.refusal()
                                     : "cannot give the databases of " + _users.program + " to uid " + number(_users.uid));
    return given;
}

void DaemonStore::sayWhatWasDone(QList<QByteArray>* said)
{
    const QByteArray moved = _aside.line();
    if (!moved.isEmpty())
        *said << moved;
    for (const auto& [at, why] : _changes.noDatabases())
        *said << bashQuoted(at) + " in " + _dir.path() + " was no database of the installation (" + why +
                     "): it lies among what was moved aside, and its daemon makes it anew";
    QList<QByteArray> replaced;
    QList<QByteArray> left;
    for (const StoreChanges::Replaced& database : _changes.replaced()) {
        replaced << database.at;
        if (database.leftInOld.isEmpty())
            continue;
        QList<QByteArray> named = database.leftInOld.mid(0, LeftNamed);
        QByteArray text = bashQuoted(database.at) + " held " + named.join(", ");
        if (database.leftInOld.size() > LeftNamed)
            text += " and " + number(database.leftInOld.size() - LeftNamed) + " more";
        left << text;
    }
    if (!replaced.isEmpty()) {
        QByteArray line = "took back " + quotedList(replaced) + " in " + _dir.path() +
                          " as new files, which no descriptor that another user opened before reaches, made from the "
                          "installation's schema with the rows of its tables; ";
        if (!left.isEmpty())
            line += "what else the files they were held stays in them alone (" + left.join("; ") + "); ";
        line += "the files they were, with their journals, ";
        if (moved.isEmpty())
            line += "were moved aside into " + _aside.path() + " (only root may read it): remove " + _aside.path() +
                    " once nothing in it is wanted";
        else
            line += "lie in the same folder as what was moved aside";
        *said << line;
    }
    if (!_tookBackDir)
        return;
    // The earlier recipe gave var/db to a daemon's user and the database
    // settings that user's group, which the README's own recipe gives them
    // on purpose while eventd runs as that group's user on a single server.
    const QByteArray settings = _install + "/etc/kovo_database.ini";
    const passwd* was = ::getpwuid(_dirWasOf);
    struct stat status;
    if (::lstat(settings.constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_gid != _users.group &&
        (!was || was->pw_gid == status.st_gid) && !(_users.eventdDeclared && _users.eventdGid == status.st_gid))
        *said << settings + " still has the group " + groupName(status.st_gid) +
                     " that an earlier recipe gave it, whose users may read the database settings: give it the "
                     "installation's group back with chgrp " +
                     groupName(_users.group) + ' ' + settings;
}

bool DaemonStore::giveStore()
{
    const struct stat& dir = _dir.status();
    const bool toOwner = _users.uid == 0 || _users.uid == _users.owner;
    // Root acts on names there only while nobody else may change them: a
    // directory of another user's is taken from it first, one that others
    // may write refuses a daemon of a user of its own before anything is done.
    if (!toOwner && _trusted.has(dir.st_uid) && (dir.st_mode & 0022) != 0)
        return refuse("cannot keep the databases of " + _users.program + " apart for " +
                      (_users.name.isEmpty() ? "uid " + number(_users.uid) : _users.name) + ": " + _dir.path() +
                      " may be changed by users other than root and the installation's owner");
    TakeBack takeBack(*this);
    if ((!_trusted.has(dir.st_uid) || !toOwner || takeBack.leftOver()) && (!takeBack.takeDir() || !takeBack.plan()))
        return false;
    const gid_t group = storeGroup(_users.program, _users.gid);
    const mode_t mode = storeMode(_users.program);
    const QByteArray& store = _users.program;
    struct stat status;
    const bool there = present(store, &status);
    // What refuses the store's give is said before anything is changed.
    if (!toOwner && there && S_ISDIR(status.st_mode))
        beside(_dir.pathOf(store), _users.program);
    else if (!toOwner && there)
        refuse("cannot keep the databases of " + _users.program + " in " + _dir.pathOf(store) +
               ": it is not a directory of its own (a link, or another file): remove it");
    // A link there is root's or the owner's own doing: left as it is.
    if (toOwner && there && S_ISDIR(status.st_mode))
        planHand(_dir, store, _users.program, _users.uid, group, mode, _dir.pathOf(store));
    if (!_changes.prepare() || !_changes.make())
        return false;
    if (toOwner)
        return true;
    if (there)
        return hand(_dir, store, _users.program, _users.uid, group, mode, _dir.pathOf(store));
    return make(store, group, mode);
}

void DaemonStore::moveAside(const QByteArray& name)
{
    _goingAside.insert(name);
    _changes.act([this, name](QByteArray* problem) { return _aside.move(_dir, name, name, true, problem); });
}

bool DaemonStore::present(const QByteArray& name, struct stat* status) const
{
    return !_goingAside.contains(name) && _dir.look(name, status);
}

void DaemonStore::takeOtherStore(const QByteArray& name, uid_t uid)
{
    // This daemon's is given next; that of a daemon declared for the
    // folder's user at that daemon's own start.
    if (name == _users.program || (_users.declared.contains(name) && _users.declared.value(name) == uid))
        return;
    Folder folder;
    QByteArray problem;
    // One that holds none of its daemon's databases is no store.
    if (_dir.child(name, &folder, &problem) != Folder::Opened || !holds(folder, name)) {
        moveAside(name);
        return;
    }
    if (beside(_dir.pathOf(name), name))
        planHand(_dir, name, name, _users.owner, storeGroup(name, _users.group), storeMode(name), _dir.pathOf(name));
}

bool DaemonStore::holds(const Folder& folder, const QByteArray& program) const
{
    for (const QByteArray& name : storeFiles(program)) {
        struct stat status;
        if (folder.look(name, &status) && S_ISREG(status.st_mode))
            return true;
    }
    return false;
}

bool DaemonStore::beside(const QByteArray& storePath, const QByteArray& program)
{
    // Only one of them is the store the daemon used.
    for (const QByteArray& name : storeFiles(program))
        for (const QByteArray& suffix : kDatabaseAndJournals) {
            struct stat status;
            if (present(name + suffix, &status))
                return refuse("cannot tell the databases of " + program + ": both " + storePath + " and " +
                              _dir.pathOf(name + suffix) + " are there; move away the one not in use");
        }
    return true;
}

bool DaemonStore::hand(const Folder& parent, const QByteArray& name, const QByteArray& program, uid_t uid, gid_t gid,
                       mode_t mode, const QByteArray& shown)
{
    return planHand(parent, name, program, uid, gid, mode, shown) && _changes.prepare() && _changes.make();
}

bool DaemonStore::planHand(const Folder& parent, const QByteArray& name, const QByteArray& program, uid_t uid,
                           gid_t gid, mode_t mode, const QByteArray& shown)
{
    QByteArray within = shown;
    if (within == _dir.path())
        within.clear();
    else if (within.startsWith(_dir.path() + '/'))
        within = within.mid(_dir.path().size() + 1);
    // The folder is root's alone first, so that nothing at those names
    // changes while they are looked at; a refused start gives it back.
    Folder opened;
    QByteArray problem;
    if (parent.child(name, &opened, &problem) != Folder::Opened)
        return refuse("cannot give " + shown + " to " + number(uid) + ": root cannot take it first");
    const Folder& folder = _changes.keep(std::move(opened));
    const struct stat was = folder.status();
    if (::fchown(folder.fd(), 0, 0) != 0 || ::fchmod(folder.fd(), 0700) != 0)
        return refuse("cannot give " + shown + " to " + number(uid) + ": root cannot take it first");
    _changes.onRefusal([&folder, was] {
        if (::fchown(folder.fd(), was.st_uid, was.st_gid) != 0 || ::fchmod(folder.fd(), was.st_mode & 07777) != 0) {
            // Root's alone, then: nothing of it is lost.
        }
    });
    const KovoDbFiles::Form form{uid, gid, 0660};
    for (const QByteArray& database : storeFiles(program)) {
        struct stat status;
        const bool plain = folder.look(database, &status) && S_ISREG(status.st_mode);
        const uid_t owner = plain ? status.st_uid : uid_t(-1);
        // Another user's database that goes to root or the owner is made
        // anew; its journals go aside with the file it was.
        Rebuild::Old old;
        const bool rebuild = plain && needsRebuild(owner, uid);
        if (rebuild) {
            old.folder = &folder;
            old.name = database;
            old.at = within.isEmpty() ? database : within + '/' + database;
            old.status = status;
        }
        for (const QByteArray& suffix : kDatabaseAndJournals) {
            const QByteArray file = database + suffix;
            const QByteArray at = within.isEmpty() ? file : within + '/' + file;
            struct stat seen;
            if (!folder.look(file, &seen))
                continue;
            // Anything there but a plain file (the daemon makes its files
            // anew), and a journal, log or shared memory that is not of its
            // database's user, is moved aside.
            if (!S_ISREG(seen.st_mode) || (!suffix.isEmpty() && seen.st_uid != owner)) {
                _changes.act([this, &folder, file, at](QByteArray* problem) {
                    return _aside.move(folder, file, at, true, problem);
                });
                continue;
            }
            if (rebuild) {
                if (!suffix.isEmpty())
                    old.journals.emplace_back(suffix, seen);
                continue;
            }
            // Another name of the file may lie anywhere its user could write
            // (nothing to that user when the file is its own already).
            if (seen.st_nlink != 1 && seen.st_uid != uid)
                return refuse("cannot give " + shown + '/' + file + " to " + number(uid) + ": it has " +
                              number(qint64(seen.st_nlink)) +
                              " hard links (another name of the file may lie anywhere its user could write): remove "
                              "the other names, or this one");
            _changes.act([&folder, file, seen, form, shown](QByteArray* problem) {
                struct stat now;
                const UniqueFd pinned = folder.pin(file, &now);
                const UniqueFd fd = pinned.valid() && sameFile(now, seen) ? reopen(pinned.get(), now) : UniqueFd();
                if (fd.valid() && DaemonFiles::give(fd.get(), form.uid, form.gid, form.mode))
                    return true;
                *problem = "cannot give " + shown + '/' + file + " to " + number(form.uid);
                return false;
            });
        }
        if (rebuild)
            _changes.rebuild(old, form);
    }
    _changes.act([&folder, uid, gid, mode, shown](QByteArray* problem) {
        if (DaemonFiles::give(folder.fd(), uid, gid, mode))
            return true;
        *problem = "cannot give " + shown + " to " + number(uid);
        return false;
    });
    return true;
}

bool DaemonStore::make(const QByteArray& store, gid_t group, mode_t mode)
{
    // Made whole under a name of root's, where the daemon's databases are
    // moved from the database directory and given to the user, then renamed
    // into place. A start cut short leaves that folder with what it had
    // moved, which the next one takes up; a refusal puts the files back.
    const QByteArray work = '.' + _users.program + ".store";
    struct stat status;
    if (_dir.look(work, &status) && (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 0022) != 0)) {
        QByteArray problem;
        if (!_aside.move(_dir, work, work, true, &problem))
            return refuse(problem);
    }
    Folder folder;
    QByteArray problem;
    if ((!_dir.look(work, &status) && ::mkdirat(_dir.fd(), work.constData(), 0700) != 0) ||
        _dir.child(work, &folder, &problem) != Folder::Opened)
        return refuse("cannot make " + _dir.pathOf(work) + " for the databases of " + _users.program);
    const QList<QByteArray> databases = storeFiles(_users.program);
    for (const QByteArray& database : databases)
        for (const QByteArray& suffix : kDatabaseAndJournals) {
            const QByteArray file = database + suffix;
            // What an earlier start moved already stays.
            if (!_dir.look(file, &status) || folder.look(file, &status))
                continue;
            if (!_dir.moveTo(file, folder, file))
                return refuse("cannot move " + _dir.pathOf(file) + " into " + folder.path());
        }
    // A refusal names the files where they were, and puts them back there.
    if (!hand(_dir, work, _users.program, _users.uid, group, mode, _dir.path())) {
        for (const QByteArray& database : databases)
            for (const QByteArray& suffix : kDatabaseAndJournals) {
                const QByteArray file = database + suffix;
                if (folder.look(file, &status) && !_dir.look(file, &status))
                    folder.moveTo(file, _dir, file);
            }
        ::unlinkat(_dir.fd(), work.constData(), AT_REMOVEDIR);
        return false;
    }
    if (::renameat2(_dir.fd(), work.constData(), _dir.fd(), store.constData(), RENAME_NOREPLACE) != 0)
        return refuse("cannot rename " + _dir.pathOf(work) + " to " + _dir.pathOf(store));
    return true;
}
} // namespace DaemonFiles
