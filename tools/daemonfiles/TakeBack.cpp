#include "TakeBack.h"

#include <QtCore/QHash>

#include <cerrno>
#include <map>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}
} // namespace

bool TakeBack::takeDir()
{
    Folder& dir = _store._dir;
    const struct stat& status = dir.status();
    if (_store._trusted.has(status.st_uid))
        return true;
    const StoreUsers& users = _store._users;
    if (!DaemonFiles::give(dir.fd(), users.owner, users.group, 0755))
        return _store.refuse("cannot give " + dir.path() + " back to the installation's owner (uid " +
                             number(users.owner) + ") from uid " + number(status.st_uid));
    _store._tookBackDir = true;
    _store._dirWasOf = status.st_uid;
    return true;
}

bool TakeBack::goesToAStore(const QByteArray& database) const
{
    const StoreUsers& users = _store._users;
    const Trusted& trusted = _store._trusted;
    for (const char* program : {"taskd", "eventd"}) {
        if (!DaemonStore::storeFiles(program).contains(database))
            continue;
        if (users.program == program && !trusted.has(users.uid))
            return true;
        if (users.declared.contains(program) && !trusted.has(users.declared.value(program)))
            return true;
    }
    return false;
}

bool TakeBack::leftOver() const
{
    for (const QString& name : DaemonStore::databases()) {
        const QByteArray database = name.toLatin1();
        // The job queue's insights and the node agent make this one for the
        // web server's user when the install step made none: no mark of a
        // take-back left undone.
        if (database == "statistics.db")
            continue;
        struct stat status;
        if (_store._dir.look(database, &status) && S_ISREG(status.st_mode) && !goesToAStore(database) &&
            _store.needsRebuild(status.st_uid, _store.freshForm(database).uid))
            return true;
    }
    return false;
}

bool TakeBack::plan()
{
    const Folder& dir = _store._dir;
    const Trusted& trusted = _store._trusted;
    StoreChanges& changes = _store._changes;
    // Listed whole before anything is looked at: the names stay as they are
    // now (only root and the owner may change them).
    std::vector<QByteArray> names;
    if (!dir.names(&names))
        return _store.refuse("cannot give the databases of " + _store._users.program + " to uid " +
                             number(_store._users.uid) + ": " + dir.path() + " cannot be read: " + systemError());
    std::vector<Entry> entries;
    QHash<QByteArray, uid_t> files;
    for (const QByteArray& name : names) {
        struct stat status;
        if (!dir.look(name, &status) || trusted.has(status.st_uid))
            continue;
        entries.push_back({name, status});
        if (S_ISREG(status.st_mode))
            files.insert(name, status.st_uid);
    }
    std::vector<const Entry*> folders;
    std::vector<const Entry*> databases;
    std::map<QByteArray, std::vector<Entry>> journals;
    for (const Entry& entry : entries) {
        const QByteArray database = DaemonStore::databaseOf(entry.name);
        if (S_ISDIR(entry.status.st_mode) && !DaemonStore::storeFiles(entry.name).isEmpty()) {
            folders.push_back(&entry);
        } else if (S_ISREG(entry.status.st_mode) && entry.name == database) {
            databases.push_back(&entry);
        } else if (S_ISREG(entry.status.st_mode) && !database.isEmpty() && files.contains(database) &&
                   files.value(database) == entry.status.st_uid) {
            // A journal, log or shared memory only with its database, of the
            // same user (whose data it holds anyway).
            journals[database].push_back(entry);
        } else {
            // Anything else (a link, FIFO, socket, device, directory or
            // another file, also at a database's name) is moved aside whole.
            _store.moveAside(entry.name);
        }
    }
    for (const Entry* folder : folders)
        _store.takeOtherStore(folder->name, folder->status.st_uid);
    for (const Entry* database : databases)
        takeFile(*database, journals[database->name]);
    return !changes.refused();
}

void TakeBack::takeFile(const Entry& database, const std::vector<Entry>& journals)
{
    // That user's data, which goes on into that daemon's store.
    if (goesToAStore(database.name))
        return;
    const KovoDbFiles::Form form = _store.freshForm(database.name);
    if (_store.needsRebuild(database.status.st_uid, form.uid)) {
        Rebuild::Old old;
        old.folder = &_store._dir;
        old.name = database.name;
        old.at = database.name;
        old.status = database.status;
        for (const Entry& journal : journals)
            old.journals.emplace_back(journal.name.mid(database.name.size()), journal.status);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            struct stat status;
            if (_store._dir.look(database.name + suffix, &status) && S_ISREG(status.st_mode) &&
                _store._trusted.has(status.st_uid))
                old.besides.emplace_back(suffix, status);
        }
        _store._changes.rebuild(old, form);
        return;
    }
    give(database.name, database.status, form);
    for (const Entry& journal : journals)
        give(journal.name, journal.status, form);
}

void TakeBack::give(const QByteArray& name, const struct stat& status, const KovoDbFiles::Form& form)
{
    _store._changes.act([this, name, status, form](QByteArray* problem) {
        const Folder& dir = _store._dir;
        const QByteArray refusal = "cannot give " + dir.pathOf(name) + " back to uid " + number(form.uid) +
                                   " from uid " + number(status.st_uid);
        struct stat now;
        const UniqueFd pinned = dir.pin(name, &now);
        if (!pinned.valid()) {
            // Gone meanwhile: another start of root's took it.
            if (errno == ENOENT)
                return true;
            *problem = refusal;
            return false;
        }
        const UniqueFd fd = sameFile(now, status) ? reopen(pinned.get(), now) : UniqueFd();
        struct stat given;
        if (!fd.valid() || !DaemonFiles::give(fd.get(), form.uid, form.gid, form.mode) ||
            ::fstat(fd.get(), &given) != 0) {
            *problem = refusal;
            return false;
        }
        // Only now can that user make no other name of it.
        if (given.st_nlink != 1 && form.uid != status.st_uid) {
            *problem = refusal + ": it has " + number(qint64(given.st_nlink)) +
                       " hard links (another name of the file may lie anywhere that user could write): remove the "
                       "other names, or this one";
            return false;
        }
        return true;
    });
}
} // namespace DaemonFiles
