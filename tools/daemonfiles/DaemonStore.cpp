#include "DaemonStore.h"

#include "DatabaseCopy.h"
#include "KovoDB.h"
#include "KovoServerInfo.h"
#include "QuotedNames.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace DaemonFiles
{
namespace
{
const QList<QByteArray> kJournals = {"-wal", "-shm", "-journal"};
const QList<QByteArray> kDatabaseAndJournals = {"", "-wal", "-shm", "-journal"};

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}


QList<QByteArray> storeFiles(const QByteArray& program)
{
    QList<QByteArray> files;
    for (const QString& file : KovoServerInfo::storeDatabases(QString::fromLatin1(program)))
        files << file.toLatin1();
    return files;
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
} // namespace

DaemonStore::DaemonStore(const StoreUsers& users, const QByteArray& install, const QByteArray& storeDir)
    : _users(users), _install(install), _storeDir(storeDir)
{
    _trusted.owner = users.owner;
}

QStringList DaemonStore::databases()
{
    QStringList names;
    for (int name = KovoDB::DEPLOYMENT; name <= KovoDB::PAGECACHE_PURGE_RULES; ++name) {
        const QString file = KovoDB::getSqliteDbFileName(KovoDB::DB_NAME(name));
        if (!names.contains(file))
            names << file;
    }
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

DaemonStore::Form DaemonStore::freshForm(const QByteArray& name) const
{
    // The web server's group for what the web server's processes read (the
    // GUI's deployment.db, the issues module's monitor.db and
    // calltrace.db), and its user too for what the node agent makes for
    // them (reqbar.db, urlscope.db); mode 0660 for every one, as the
    // daemons make them.
    Form form{_users.owner, _users.group, 0660};
    if (name == "deployment.db" || name == "monitor.db" || name == "calltrace.db") {
        if (_users.webGid > 0)
            form.gid = gid_t(_users.webGid);
    } else if ((name == "reqbar.db" || name == "urlscope.db") && _users.webUid > 0 && _users.webGid > 0) {
        form.uid = uid_t(_users.webUid);
        form.gid = gid_t(_users.webGid);
    }
    return form;
}

bool DaemonStore::needsCopy(uid_t from, uid_t to) const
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

bool DaemonStore::refuse(const QByteArray& reason)
{
    if (_refusal.isEmpty())
        _refusal = reason;
    return false;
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
    sayWhatWasDone(said);
    if (!given)
        *said << (_refusal.isEmpty() ? "cannot give the databases of " + _users.program + " to uid " + number(_users.uid)
                                     : _refusal);
    return given;
}

QByteArray DaemonStore::writeMovedList() const
{
    QByteArray text;
    for (const QByteArray& name : _moved)
        text += bashQuoted(name) + '\n';
    // Beside the names moved, at a name none of them takes.
    for (int count = 0; count < 1000; ++count) {
        const QByteArray name = count == 0 ? QByteArray("moved-aside.txt") : "moved-aside-" + number(count) + ".txt";
        const UniqueFd file(
            ::openat(_aside.fd(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST)
                continue;
            return QByteArray();
        }
        qint64 written = 0;
        while (written < text.size()) {
            const ssize_t more = ::write(file.get(), text.constData() + written, size_t(text.size() - written));
            if (more < 0 && errno == EINTR)
                continue;
            if (more <= 0)
                break;
            written += more;
        }
        if (written == text.size() && ::fsync(file.get()) == 0)
            return name;
        // A list cut short is no list of them all.
        ::unlinkat(_aside.fd(), name.constData(), 0);
        return QByteArray();
    }
    return QByteArray();
}

void DaemonStore::sayWhatWasDone(QList<QByteArray>* said)
{
    if (!_moved.isEmpty()) {
        QByteArray list;
        if (_moved.size() > NamesShown)
            list = writeMovedList();
        *said << movedAsideLine(_dir.path(), _asidePath, _moved, list);
    }
    if (!_replaced.isEmpty()) {
        QByteArray line = "took back " + quotedList(_replaced) + " in " + _dir.path() +
                          " as new files, which no descriptor that another user opened before reaches; the files they "
                          "were, with their journals, ";
        if (_moved.isEmpty())
            line += "were moved aside into " + _asidePath + " (only root may read it): remove " + _asidePath +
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
    if ((!_trusted.has(dir.st_uid) || !toOwner) && !takeBack())
        return false;
    const gid_t group = storeGroup(_users.program, _users.gid);
    const mode_t mode = storeMode(_users.program);
    const QByteArray& store = _users.program;
    struct stat status;
    const bool there = _dir.look(store, &status);
    if (toOwner) {
        // A link there is root's or the owner's own doing: left as it is.
        if (there && S_ISDIR(status.st_mode))
            return hand(_dir, store, _users.program, _users.uid, group, mode, _dir.pathOf(store));
        return true;
    }
    if (there && S_ISDIR(status.st_mode))
        return beside(_dir.pathOf(store), _users.program) &&
               hand(_dir, store, _users.program, _users.uid, group, mode, _dir.pathOf(store));
    if (there)
        return refuse("cannot keep the databases of " + _users.program + " in " + _dir.pathOf(store) +
                      ": it is not a directory of its own (a link, or another file): remove it");
    return make(store, group, mode);
}

bool DaemonStore::takeBack()
{
    const struct stat& dir = _dir.status();
    if (!_trusted.has(dir.st_uid)) {
        if (::fchown(_dir.fd(), _users.owner, _users.group) != 0 || ::fchmod(_dir.fd(), 0755) != 0)
            return refuse("cannot give " + _dir.path() + " back to the installation's owner (uid " + number(_users.owner) +
                          ") from uid " + number(dir.st_uid));
        _tookBackDir = true;
        _dirWasOf = dir.st_uid;
    }
    // Listed whole before anything moves: the names stay as they are now
    // (only root and the owner may change them).
    std::vector<QByteArray> names;
    if (!_dir.names(&names))
        return refuse("cannot give the databases of " + _users.program + " to uid " + number(_users.uid) + ": " +
                      _dir.path() + " cannot be read: " + systemError());
    struct Entry
    {
        QByteArray name;
        struct stat status;
    };
    std::vector<Entry> entries;
    QHash<QByteArray, uid_t> files;
    for (const QByteArray& name : names) {
        struct stat status;
        if (!_dir.look(name, &status) || _trusted.has(status.st_uid))
            continue;
        entries.push_back({name, status});
        if (S_ISREG(status.st_mode))
            files.insert(name, status.st_uid);
    }
    std::vector<const Entry*> folders;
    std::vector<const Entry*> databases;
    std::vector<const Entry*> journals;
    for (const Entry& entry : entries) {
        const QByteArray database = databaseOf(entry.name);
        if (S_ISDIR(entry.status.st_mode) && !storeFiles(entry.name).isEmpty()) {
            folders.push_back(&entry);
        } else if (S_ISREG(entry.status.st_mode) && entry.name == database) {
            databases.push_back(&entry);
        } else if (S_ISREG(entry.status.st_mode) && !database.isEmpty() && files.contains(database) &&
                   files.value(database) == entry.status.st_uid) {
            // A journal, log or shared memory only with its database, of the
            // same user (whose data it holds anyway).
            journals.push_back(&entry);
        } else {
            // Anything else (a link, FIFO, socket, device, directory or
            // another file, also at a database's name) is moved aside whole
            // before any database is read.
            aside(_dir, entry.name, entry.name, true);
        }
    }
    for (const Entry* folder : folders)
        takeFolder(folder->name, folder->status.st_uid);
    for (const Entry* database : databases)
        takeFile(database->name, database->name, database->status);
    for (const Entry* journal : journals)
        if (!_copied.contains(databaseOf(journal->name)))
            takeFile(journal->name, databaseOf(journal->name), journal->status);
    // A refusal comes after every name is done.
    return _refusal.isEmpty();
}

void DaemonStore::takeFile(const QByteArray& name, const QByteArray& database, const struct stat& status)
{
    const Form form = freshForm(database);
    if (name == database && needsCopy(status.st_uid, form.uid)) {
        copyDatabase(_dir, name, form, QByteArray(), status.st_uid);
        return;
    }
    const QByteArray path = _dir.pathOf(name);
    const QByteArray refusal = "cannot give " + path + " back to uid " + number(form.uid) + " from uid " + number(status.st_uid);
    struct stat now;
    const UniqueFd pinned = _dir.pin(name, &now);
    if (!pinned.valid()) {
        // Gone meanwhile: another start of root's took it.
        if (errno != ENOENT)
            refuse(refusal);
        return;
    }
    const UniqueFd fd = sameFile(now, status) ? reopen(pinned.get(), now) : UniqueFd();
    struct stat given;
    if (!fd.valid() || !DaemonFiles::give(fd.get(), form.uid, form.gid, form.mode) || ::fstat(fd.get(), &given) != 0) {
        refuse(refusal);
        return;
    }
    // Only now can that user make no other name of it.
    if (given.st_nlink != 1 && form.uid != status.st_uid)
        refuse(refusal + ": it has " + number(qint64(given.st_nlink)) +
               " hard links (another name of the file may lie anywhere that user could write): remove the other "
               "names, or this one");
}

void DaemonStore::takeFolder(const QByteArray& name, uid_t uid)
{
    // This daemon's is given next; that of a daemon declared for the
    // folder's user at that daemon's own start.
    if (name == _users.program || (_users.declared.contains(name) && _users.declared.value(name) == uid))
        return;
    Folder folder;
    QByteArray problem;
    // One that holds none of its daemon's databases is no store.
    if (_dir.child(name, &folder, &problem) != Folder::Opened || !holds(folder, name)) {
        aside(_dir, name, name, true);
        return;
    }
    if (hand(_dir, name, name, _users.owner, storeGroup(name, _users.group), storeMode(name), _dir.pathOf(name)))
        beside(_dir.pathOf(name), name);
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
            if (_dir.look(name + suffix, &status))
                return refuse("cannot tell the databases of " + program + ": both " + storePath + " and " +
                              _dir.pathOf(name + suffix) + " are there; move away the one not in use");
        }
    return true;
}

bool DaemonStore::hand(const Folder& parent, const QByteArray& name, const QByteArray& program, uid_t uid, gid_t gid,
                       mode_t mode, const QByteArray& shown)
{
    QByteArray within = shown;
    if (within == _dir.path())
        within.clear();
    else if (within.startsWith(_dir.path() + '/'))
        within = within.mid(_dir.path().size() + 1);
    // The folder is root's alone first, so that nothing at those names
    // changes while they are looked at.
    Folder folder;
    QByteArray problem;
    if (parent.child(name, &folder, &problem) != Folder::Opened || ::fchown(folder.fd(), 0, 0) != 0 ||
        ::fchmod(folder.fd(), 0700) != 0)
        return refuse("cannot give " + shown + " to " + number(uid) + ": root cannot take it first");
    struct Pending
    {
        QByteArray name;
        struct stat status;
        bool copy;
    };
    std::vector<Pending> files;
    for (const QByteArray& database : storeFiles(program)) {
        struct stat status;
        const bool plain = folder.look(database, &status) && S_ISREG(status.st_mode);
        const uid_t owner = plain ? status.st_uid : uid_t(-1);
        // Another user's database that goes to root or the owner becomes a
        // new file, whose journals its copy moves aside.
        const bool copy = plain && needsCopy(owner, uid);
        for (const QByteArray& suffix : kDatabaseAndJournals) {
            const QByteArray file = database + suffix;
            const QByteArray at = within.isEmpty() ? file : within + '/' + file;
            if (!folder.look(file, &status))
                continue;
            // Anything there but a plain file (the daemon makes its files
            // anew), and a journal, log or shared memory that is not of its
            // database's user, is moved aside.
            if (!S_ISREG(status.st_mode) || (!suffix.isEmpty() && status.st_uid != owner)) {
                if (!aside(folder, file, at, true))
                    return false;
                continue;
            }
            if (copy) {
                if (suffix.isEmpty())
                    files.push_back({file, status, true});
                continue;
            }
            // Another name of the file may lie anywhere its user could write.
            if (status.st_nlink != 1)
                return refuse("cannot give " + shown + '/' + file + " to " + number(uid) + ": it has " +
                              number(qint64(status.st_nlink)) +
                              " hard links (another name of the file may lie anywhere its user could write): remove "
                              "the other names, or this one");
            files.push_back({file, status, false});
        }
    }
    for (const Pending& file : files)
        if (file.copy && !copyDatabase(folder, file.name, Form{uid, gid, 0660}, within, file.status.st_uid))
            return false;
    for (const Pending& file : files) {
        if (file.copy)
            continue;
        struct stat now;
        const UniqueFd pinned = folder.pin(file.name, &now);
        const UniqueFd fd = pinned.valid() && sameFile(now, file.status) ? reopen(pinned.get(), now) : UniqueFd();
        if (!fd.valid() || !DaemonFiles::give(fd.get(), uid, gid, 0660))
            return refuse("cannot give " + shown + '/' + file.name + " to " + number(uid));
    }
    if (::fchown(folder.fd(), uid, gid) != 0 || ::fchmod(folder.fd(), mode) != 0)
        return refuse("cannot give " + shown + " to " + number(uid));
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
    if (_dir.look(work, &status) &&
        (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 0022) != 0) && !aside(_dir, work, work, true))
        return false;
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

bool DaemonStore::copyDatabase(const Folder& folder, const QByteArray& name, const Form& form, const QByteArray& within,
                               uid_t from)
{
    const QByteArray at = within.isEmpty() ? name : within + '/' + name;
    _copied.insert(at);
    const QByteArray path = folder.pathOf(name);
    const QByteArray refusal = "cannot take back " + path + " from uid " + number(from);
    // The new file: root's alone while it is written, beside the old one.
    const QByteArray copy = '.' + name + ".copy-" + randomLetters(6);
    const UniqueFd fd(::openat(folder.fd(), copy.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return refuse(refusal + ": no file can be made beside it: " + systemError());
    QSet<QByteArray> before;
    for (const QByteArray& suffix : kJournals) {
        struct stat status;
        if (folder.look(name + suffix, &status))
            before.insert(suffix);
    }
    const auto dropCopy = [&] {
        for (const QByteArray& suffix : kDatabaseAndJournals)
            ::unlinkat(folder.fd(), (copy + suffix).constData(), 0);
        // What the reader made beside the database (its shared memory).
        for (const QByteArray& suffix : kJournals) {
            struct stat status;
            if (!before.contains(suffix) && folder.look(name + suffix, &status))
                ::unlinkat(folder.fd(), (name + suffix).constData(), 0);
        }
    };
    const CopyOutcome copied = copyWhole(path, folder.pathOf(copy));
    if (!copied.whole) {
        dropCopy();
        return refuse(refusal + ": no whole copy of it could be made in " + number(CopySeconds) + " seconds (" +
                      copied.why + "); it and its journals stay as they are");
    }
    if (::fsync(fd.get()) != 0 || !DaemonFiles::give(fd.get(), form.uid, form.gid, form.mode)) {
        dropCopy();
        return refuse(refusal + ": its copy cannot be written: " + systemError());
    }
    // A stale write-ahead log beside the new file would be replayed into it:
    // what that user had there goes aside with the old file; what the reader
    // made there (its shared memory, which SQLite gives the database's
    // owner), the only one who could make a name there meanwhile, goes.
    for (const QByteArray& suffix : kJournals) {
        struct stat status;
        if (!folder.look(name + suffix, &status))
            continue;
        if (!before.contains(suffix)) {
            ::unlinkat(folder.fd(), (name + suffix).constData(), 0);
            continue;
        }
        if (!aside(folder, name + suffix, at + suffix, false))
            return false;
    }
    if (!folder.exchange(copy, name))
        return refuse(refusal + ": its copy cannot be put at its name: " + systemError());
    if (!aside(folder, copy, at, false))
        return false;
    ::fsync(folder.fd());
    _replaced << at;
    return true;
}

bool DaemonStore::aside(const Folder& from, const QByteArray& name, const QByteArray& asName, bool named)
{
    // Made in the database directory when first needed, so that a rename
    // moves anything (a FIFO, a directory, a socket), and root's alone.
    // Nothing there is ever removed: the operator looks at it.
    const QByteArray path = from.pathOf(name);
    if (!_aside.isOpen()) {
        const QByteArray prefix =
            ".taken-back-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1() + '-';
        QByteArray made;
        if (!_dir.makeFolder(prefix, &_aside, &made, 6))
            return refuse("cannot make a folder in " + _dir.path() + " to move " + path + " aside into");
        _asidePath = _dir.pathOf(made);
    }
    const Folder* into = &_aside;
    QByteArray leaf = asName;
    QByteArray intoPath = _asidePath;
    const int slash = asName.lastIndexOf('/');
    if (slash >= 0) {
        const QByteArray folder = asName.left(slash);
        leaf = asName.mid(slash + 1);
        intoPath = _asidePath + '/' + folder;
        auto found = _asideFolders.find(folder);
        if (found == _asideFolders.end()) {
            Folder inside;
            if (!_aside.makeFolderNamed(folder, &inside))
                return refuse("cannot make " + intoPath + " to move " + path + " aside into");
            found = _asideFolders.emplace(folder, std::move(inside)).first;
        }
        into = &found->second;
    }
    if (!from.moveTo(name, *into, leaf)) {
        // Gone meanwhile: another start of root's took it.
        if (errno == ENOENT)
            return true;
        return refuse("cannot move " + path + " aside into " + intoPath);
    }
    if (named)
        _moved << asName;
    return true;
}
} // namespace DaemonFiles
