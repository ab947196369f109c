#ifndef KOVODBFILES_H
#define KOVODBFILES_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>

/// The installation's SQLite database files, one table for every place that
/// makes one (the daemons, the node agent, the install step, root's
/// take-back): for each file, the scripts under <install dir>/share/ that
/// make it, in order, and the owner, group and mode a fresh one gets. The
/// install step (cmake/KovoInstallNode.cmake, KovoInstallTree.cmake) cannot
/// call this; its test holds the two together.
namespace KovoDbFiles
{
/// Whose a fresh file is: the maker's (the installation's owner, or the
/// daemon's user in a store of its own), or the web server's user, who
/// writes it (the toolbar's and the per-URL statistics' stores).
enum class Owner
{
    Maker,
    WebServer
};
/// Its group: the maker's (the installation's group), or the web server's,
/// whose processes read it (the GUI, the issues module).
enum class Group
{
    Maker,
    WebServer
};

struct File
{
    QString name;
    /// Empty when the installation ships no schema of it.
    QStringList scripts;
    Owner owner;
    Group group;
    mode_t mode;
};

/// Every file, by the name it has in the database directory.
const QList<File>& all();
/// The file of that name, null for any other.
const File* find(const QString& name);

/// Owner, group and mode; uid_t(-1) and gid_t(-1) mean the maker's.
struct Form
{
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
/// What a fresh file `name` gets when `maker`:`makerGroup` makes it, the web
/// server's user and group being `webUid`:`webGid` (0 when the settings give
/// none: the maker's then). A name of no file gets the maker's, mode 0660.
Form freshForm(const QString& name, uid_t maker, gid_t makerGroup, int webUid, int webGid);
} // namespace KovoDbFiles

#endif // KOVODBFILES_H
