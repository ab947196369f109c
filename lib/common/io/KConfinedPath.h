#ifndef KCONFINEDPATH_H
#define KCONFINEDPATH_H

// Paths below a folder of the installation that come from a source root
// does not trust (a database row that another user may write): looked at one
// name at a time from that folder down, by descriptors, never through a
// symbolic link, so that neither a ".." nor a link planted on the way leads an
// act of the daemon out of the folder. The folder itself is the
// installation's, taken as it is configured (a link to it is followed).

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/stat.h>

class KConfinedPath
{
public:
    /// What may stand at the last name of a path.
    enum Last
    {
        /// A directory, or nothing yet.
        DirectoryOrNothing,
        /// A symbolic link (never followed), or nothing yet.
        LinkOrNothing,
        /// Anything: only the names before it are looked at.
        Anything,
    };

    enum Outcome
    {
        Opened,
        Missing,
        Refused
    };

    /// An open directory reached from the folder without a link; closed when it goes.
    class Folder
    {
    public:
        Folder() = default;
        Folder(Folder&& other) noexcept;
        Folder& operator=(Folder&& other) noexcept;
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;

        bool isOpen() const { return _fd >= 0; }
        int fd() const { return _fd; }
        /// Its path, each name as it was walked.
        const QString& path() const { return _path; }
        QString pathOf(const QString& name) const;
        /// What is at `name`, not following a link; false (errno set) when nothing is.
        bool look(const QString& name, struct stat* status) const;
        /// The directory `name` in this one, never through a link; with
        /// `create` made (mode 0777 less the umask) when nothing is there.
        /// Missing or Refused (with `problem`) otherwise.
        Outcome child(const QString& name, bool create, Folder* folder, QString* problem) const;
        /// The names in it but "." and ".."; false (errno set) when it cannot be read.
        bool names(QStringList* names) const;
        /// Makes `name` in this directory a symbolic link to `target` (written
        /// as given) where a link or nothing stands: the link is made under a
        /// fresh name beside it and renamed over it, so the name holds the old
        /// link or the new one at every moment. False, with `problem`, when
        /// anything else stands there or the link cannot be made.
        bool placeLink(const QString& target, const QString& name, QString* problem) const;
        /// Removes the symbolic link `name` of this directory; true when no
        /// link is left there, nothing having been there included. False, with
        /// `problem`, when anything else stands there or it cannot be removed.
        bool removeLink(const QString& name, QString* problem) const;

    private:
        friend class KConfinedPath;
        int _fd = -1;
        QString _path;
    };

    /// The names of `path` below `root`: `path` must begin with `root` (as
    /// written, or cleaned) followed by "/", and no name after it may be "."
    /// or "..", or hold a null character (empty ones, of a doubled "/", are
    /// skipped). False, with
    /// `problem` saying why, otherwise; a `path` that names `root` itself
    /// gives no names and false.
    static bool namesBelow(const QString& root, const QString& path, QStringList* names, QString* problem);
    /// Why `path` is not a place below `root` that a walk from `root`
    /// reaches without a link: empty when every name below `root` that
    /// exists is a directory, but the last, which `last` rules. What does not
    /// exist yet is fine: nothing of it can lead elsewhere. A `root` that
    /// does not exist holds nothing.
    static QString problem(const QString& root, const QString& path, Last last = DirectoryOrNothing);
    /// Opens `root` and then each of `names` in it as a directory, never
    /// through a link; with `create` the missing ones (and a missing `root`)
    /// are made, mode 0777 less the umask. Missing (without `create`) or
    /// Refused, with `problem`, otherwise.
    static Outcome open(const QString& root, const QStringList& names, bool create, Folder* folder, QString* problem);
    /// The directory that holds the last name of `path` below `root`
    /// (namesBelow, then open with the names before it), and that `name`.
    /// Refused as well when `path` is no place below `root`.
    static Outcome openParent(const QString& root, const QString& path, bool create, Folder* folder, QString* name,
                              QString* problem);
    /// Removes the symbolic link at `path` below `root` by a descriptor of
    /// the folder that holds it (openParent, then Folder::removeLink): true
    /// when no link is left there, a folder on the way missing included.
    static bool removeLink(const QString& root, const QString& path, QString* problem);
};

#endif // KCONFINEDPATH_H
