#ifndef DAEMONFILES_REBUILD_H
#define DAEMONFILES_REBUILD_H

// A database of another user's that goes back to root or the installation's
// owner is made anew: a fresh database from the installation's own schema
// (the scripts a fresh installation makes it with, KovoDbFiles), into which
// root inserts, as typed values, the rows of that schema's own tables,
// column by column (a column the old file lacks takes its default), as the
// old file's reader (OldFileReader, a process of that user's) hands them
// over. Whatever else the old file holds (views, triggers, other tables,
// indexes) stays only in it, and it goes aside whole. Root parses no byte of
// that user's file.
//
// In two steps, so that nothing is changed before every database is read
// and built: prepare() reads and builds the new file beside the old one
// while the reader holds the old one's write lock; put() then exchanges
// them (the old journals first moved aside), which undo() takes back, and
// finish() moves the old file aside and lets the reader go.

#include "Holders.h"
#include "KovoDbFiles.h"
#include "MovedAside.h"
#include "OldFileReader.h"
#include "SafeFolder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <sys/stat.h>
#include <vector>

struct sqlite3;

namespace DaemonFiles
{
class Rebuild
{
public:
    /// The database as root looked at it.
    struct Old
    {
        /// Its folder (var/db, or a daemon's store in it), root's by now.
        const Folder* folder = nullptr;
        QByteArray name;
        /// Its name under var/db, for what is said ("taskd/jobqueue.db").
        QByteArray at;
        struct stat status = {};
        /// Its -journal, -wal and -shm that are plain files of its user,
        /// which its reader reads with it.
        std::vector<std::pair<QByteArray, struct stat>> journals;
        /// Plain files of root's or the owner's at those names (what a
        /// process of theirs wrote beside it): not read, but never left
        /// beside the new file either; they go aside with the old one.
        std::vector<std::pair<QByteArray, struct stat>> besides;

        /// The file and those beside it, to tell who holds them.
        std::vector<FileId> files() const;
    };

    enum Outcome
    {
        /// The new file is there, its reader holding the old one's lock.
        Built,
        /// The file is no database (garbage), or the installation has no
        /// schema of it: it is no database of the installation.
        NoDatabase,
        /// Its rows could not be read, or the new file not made: why() says
        /// what happened and what to do.
        Refused
    };

    /// Where it runs.
    struct Setting
    {
        /// The installation, whose share/ holds the schema's scripts.
        QByteArray install;
        /// The reader's program: `<program> read-database ...`
        /// (bin/daemonfiles itself).
        QByteArray program;
    };

    /// `dir`: the database directory, where the reader's folder is made;
    /// the new file gets `form`.
    Rebuild(const Old& old, const Folder& dir, const KovoDbFiles::Form& form, const Setting& setting);
    ~Rebuild();
    Rebuild(const Rebuild&) = delete;
    Rebuild& operator=(const Rebuild&) = delete;

    Outcome prepare();
    /// Why it was refused, or no database.
    const QByteArray& why() const { return _why; }
    const Old& old() const { return _old; }
    /// The reader, which holds them itself.
    pid_t reader() const { return _reader; }
    /// What the old file holds besides the installation's tables, each as
    /// "trigger 'name'", in the file's order.
    const QList<QByteArray>& leftInOld() const { return _leftInOld; }

    /// The old journals aside, then the new file at the name; false with
    /// the refusal's words in `problem` (nothing changed).
    bool put(MovedAside& aside, QByteArray* problem);
    /// Takes put() back.
    void undo(MovedAside& aside);
    /// The old file aside, the reader let go and its folder removed.
    bool finish(MovedAside& aside, QByteArray* problem);
    /// Drops the new file and lets the reader go; nothing of the old changed.
    void cancel();

private:
    bool build(sqlite3* db, const QList<QByteArray>& scripts);
    bool startReader(const QByteArray& request);
    bool readRows(sqlite3* db);
    /// Lets the reader go: its pipes closed, it is waited for a little,
    /// killed when it has not ended, and reaped; its wait status.
    int releaseReader();
    void removeWork();
    /// Sets why(): `reason` and what to do.
    bool refuse(const QByteArray& reason);

    Old _old;
    const Folder& _dir;
    KovoDbFiles::Form _form;
    Setting _setting;
    /// The new file, root's, beside the old one.
    QByteArray _newName;
    UniqueFd _newFd;
    /// The reader's folder in var/db, of the old file's user, holding
    /// other names of the old file and its journals.
    QByteArray _workName;
    Folder _work;
    pid_t _reader = -1;
    UniqueFd _rows;
    UniqueFd _release;
    QList<QByteArray> _leftInOld;
    QList<QByteArray> _asideJournals;
    bool _put = false;
    QByteArray _why;
    Outcome _outcome = Refused;
    /// The installation's schema, as the fresh file has it.
    struct Entry
    {
        char kind;
        QByteArray name;
        QByteArray sql;
    };
    std::vector<Entry> _fresh;
    QList<RowStream::Table> _tables;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_REBUILD_H
