#ifndef DAEMONFILES_MOVEDASIDE_H
#define DAEMONFILES_MOVEDASIDE_H

#include "SafeFolder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <map>

namespace DaemonFiles
{
/// What the take-back moves out of the database directory: one folder of
/// root's alone made there when first needed, var/db/.taken-back-<time>-
/// <random>, into which names are moved whole and never removed (the
/// operator looks at them), and the one line that names them (beyond
/// NamesShown, their list in a file there).
class MovedAside
{
public:
    explicit MovedAside(const Folder& dir) : _dir(dir) {}

    /// Moves `name` of `from` into the folder as `asName` (a name under
    /// var/db: "taskd/jobqueue.db" goes into a folder "taskd" there), never
    /// over anything; `named`: one of the names the line names. True when
    /// it is there now, or was gone already (another start of root's took
    /// it); else false, with the refusal's words in `problem`.
    bool move(const Folder& from, const QByteArray& name, const QByteArray& asName, bool named, QByteArray* problem);
    /// Moves what move() put at `asName` back to `name` in `into`.
    bool back(const QByteArray& asName, const Folder& into, const QByteArray& name);

    bool isMade() const { return _aside.isOpen(); }
    /// The folder's path, once made.
    const QByteArray& path() const { return _path; }
    /// The names moved as named, in order.
    const QList<QByteArray>& named() const { return _named; }
    /// The line about them; empty when none was named.
    QByteArray line() const;

private:
    const Folder* folderFor(const QByteArray& asName, QByteArray* leaf, QByteArray* intoPath, bool make);
    /// The list of every name moved aside, written in the folder: its name
    /// there, empty when it could not be written whole.
    QByteArray writeList() const;

    const Folder& _dir;
    Folder _aside;
    QByteArray _path;
    std::map<QByteArray, Folder> _folders;
    QList<QByteArray> _named;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_MOVEDASIDE_H
