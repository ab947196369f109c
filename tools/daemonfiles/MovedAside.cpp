/*
 * Moves names by rename into one folder that is made at the first move and kept open for the later
 * ones. Names with a slash go into subfolders, which are opened once and cached by name. Those
 * moved as named are remembered under their new name, the same one that back needs to return them.
 * The closing line is built from that memory, so it should be asked for after the last move or
 * return.
 */
#include "MovedAside.h"

#include "KFileUtils.h"
#include "QuotedNames.h"

#include <QtCore/QDateTime>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace DaemonFiles
{
// Without make, a subfolder that no move has opened gives null instead of being made. The returned
// pointer stays good while later folders are added, since a std::map does not move its elements.
const Folder* MovedAside::folderFor(const QByteArray& asName, QByteArray* leaf, QByteArray* intoPath, bool make)
{
    *leaf = asName;
    *intoPath = _path;
    const int slash = asName.lastIndexOf('/');
    if (slash < 0)
        return &_aside;
    const QByteArray folder = asName.left(slash);
    *leaf = asName.mid(slash + 1);
    *intoPath = _path + '/' + folder;
    auto found = _folders.find(folder);
    if (found == _folders.end()) {
        Folder inside;
        if (!make || !_aside.makeFolderNamed(folder, &inside))
            return nullptr;
        found = _folders.emplace(folder, std::move(inside)).first;
    }
    return &found->second;
}

bool MovedAside::move(const Folder& from, const QByteArray& name, const QByteArray& asName, bool named,
                      QByteArray* problem)
{
    // Made in the database directory when first needed, so that a rename
    // moves anything (a FIFO, a directory, a socket), and root's alone.
    const QByteArray path = from.pathOf(name);
    // An open folder means an earlier move made it, so the time in its name is that of the first
    // move.
    if (!_aside.isOpen()) {
        const QByteArray prefix =
            ".taken-back-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1() + '-';
        QByteArray made;
        if (!_dir.makeFolder(prefix, &_aside, &made, 6)) {
            *problem = "cannot make a folder in " + _dir.path() + " to move " + path + " aside into";
            return false;
        }
        _path = _dir.pathOf(made);
    }
    QByteArray leaf;
    QByteArray intoPath;
    const Folder* into = folderFor(asName, &leaf, &intoPath, true);
    if (!into) {
        *problem = "cannot make " + intoPath + " to move " + path + " aside into";
        return false;
    }
    // A name already gone counts as success but is not added to the named ones, because nothing of
    // it lies in the folder.
    if (!from.moveTo(name, *into, leaf)) {
        // Gone meanwhile: another start of root's took it.
        if (errno == ENOENT)
            return true;
        *problem = "cannot move " + path + " aside into " + intoPath;
        return false;
    }
    if (named)
        _named << asName;
    return true;
}

bool MovedAside::back(const QByteArray& asName, const Folder& into, const QByteArray& name)
{
    QByteArray leaf;
    QByteArray intoPath;
    // Before the first move there is no folder to return anything from, so this fails without
    // making one.
    const Folder* from = _aside.isOpen() ? folderFor(asName, &leaf, &intoPath, false) : nullptr;
    if (!from || !from->moveTo(leaf, into, name))
        return false;
    // Taken off the list, so that the line no longer reports it; a name moved without being named
    // was never there.
    _named.removeAll(asName);
    return true;
}

QByteArray MovedAside::writeList() const
{
    QByteArray text;
    for (const QByteArray& name : _named)
        text += bashQuoted(name) + '\n';
    // Beside the names moved, at a name none of them takes.
    for (int count = 0; count < 1000; ++count) {
        const QByteArray name =
            count == 0 ? QByteArray("moved-aside.txt") : "moved-aside-" + QByteArray::number(count) + ".txt";
        // O_EXCL refuses any existing name, so a taken "moved-aside.txt" leads to
        // "moved-aside-1.txt" and so on. Any error but EEXIST ends the search.
        const UniqueFd file(
            ::openat(_aside.fd(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            if (errno == EEXIST)
                continue;
            return QByteArray();
        }
        // The name is returned only after the content has been synced to disk.
        if (KFileUtils::writeFully(file.get(), text.constData(), size_t(text.size())) && ::fsync(file.get()) == 0)
            return name;
        // A list cut short is no list of them all.
        ::unlinkat(_aside.fd(), name.constData(), 0);
        return QByteArray();
    }
    return QByteArray();
}

QByteArray MovedAside::line() const
{
    if (_named.isEmpty())
        return QByteArray();
    QByteArray list;
    // Each call with this many names writes a fresh list file, as an earlier one is never
    // overwritten. If writing fails, the list name passed on is empty.
    if (_named.size() > NamesShown)
        list = writeList();
    return movedAsideLine(_dir.path(), _path, _named, list);
}
} // namespace DaemonFiles
