#ifndef DAEMONFILES_STORECHANGES_H
#define DAEMONFILES_STORECHANGES_H

// What root's start changes in the database directory and the daemons'
// stores, gathered while every name is looked at and every database taken
// back is read and made anew, and made only once none of it refused: a
// refused start leaves every file as it was. A database is exchanged for its
// new file only while nothing but its reader holds it or its journals open,
// judged from /proc just before the exchange (and again after it, under the
// reader's lock, so that one opened in between is put back), a daemon of the
// installation named with the command that stops it.

#include "MovedAside.h"
#include "Rebuild.h"
#include "SafeFolder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace DaemonFiles
{
class StoreChanges
{
public:
    StoreChanges(const Folder& dir, MovedAside& aside, const Rebuild::Setting& setting);
    ~StoreChanges();
    StoreChanges(const StoreChanges&) = delete;
    StoreChanges& operator=(const StoreChanges&) = delete;

    /// Keeps a folder open for as long as the changes need it.
    const Folder& keep(Folder&& folder);
    /// Database `old` (of another user's) to be made anew with `form`: read
    /// and built by prepare().
    void rebuild(const Rebuild::Old& old, const KovoDbFiles::Form& form);
    /// A change made in order once everything is checked; false, with the
    /// refusal's line in `problem`, when it could not be made.
    void act(std::function<bool(QByteArray* problem)> change);
    /// What was changed already to look safely (a folder taken from its
    /// user first), given back when the start is refused.
    void onRefusal(std::function<void()> giveBack);

    /// The start's refusal, one line (the first one kept); always false.
    bool refuse(const QByteArray& line);
    bool refused() const { return !_refusal.isEmpty(); }
    const QByteArray& refusal() const { return _refusal; }

    /// Reads and builds every database queued, none while another process
    /// holds it; false (refused) when one cannot be.
    bool prepare();
    /// After prepare(): the exchanges, then every change in order; false
    /// (refused) when one could not be made, what was given back for a
    /// refusal given back.
    bool make();
    /// Drops what was prepared and gives back what was changed to look.
    void drop();

    /// The databases made anew, by their names under var/db, and what each
    /// old file held besides the installation's tables.
    struct Replaced
    {
        QByteArray at;
        QList<QByteArray> leftInOld;
    };
    const QList<Replaced>& replaced() const { return _replaced; }
    /// The files moved aside as no database of the installation, with why.
    const QList<QPair<QByteArray, QByteArray>>& noDatabases() const { return _noDatabases; }

private:
    QByteArray heldBy(const std::vector<Holder>& holders) const;
    /// The refusal for the first of `olds` that a process but `readers`
    /// holds open (it or a journal), in one look at them all; empty when none is.
    QByteArray firstHeld(const std::vector<const Rebuild::Old*>& olds, const std::set<pid_t>& readers) const;
    QByteArray cannotTakeBack(const Rebuild::Old& old) const;

    const Folder& _dir;
    MovedAside& _aside;
    Rebuild::Setting _setting;
    std::deque<Folder> _folders;
    std::vector<std::pair<Rebuild::Old, KovoDbFiles::Form>> _queued;
    std::vector<std::unique_ptr<Rebuild>> _built;
    std::vector<std::function<bool(QByteArray*)>> _acts;
    std::vector<std::function<void()>> _giveBacks;
    QByteArray _refusal;
    QList<Replaced> _replaced;
    QList<QPair<QByteArray, QByteArray>> _noDatabases;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_STORECHANGES_H
