#ifndef DAEMONFILES_TAKEBACK_H
#define DAEMONFILES_TAKEBACK_H

// Root's take-back of the database directory from another user (an earlier
// recipe gave var/db and its databases away), and of every name of another
// user's in it when a daemon runs as a user of its own: var/db goes back to
// the owner at once, then every name is taken as it is, in one pass, all
// planned into the store's changes before any is made:
// - a database of the installation that goes back to root or the owner is
//   made anew (Rebuild), its journals going aside with the old file;
// - one that goes on into a declared daemon's own store (jobqueue.db into
//   var/db/taskd) is that user's data and moves as it is, at that daemon's
//   start;
// - one that stays another user's (the web server's toolbar store) gets a
//   fresh installation's form, with its journals;
// - another daemon's store folder is handed on (DaemonStore);
// - anything else is moved aside whole (MovedAside).

#include "DaemonStore.h"

#include <QtCore/QByteArray>

#include <sys/stat.h>
#include <vector>

namespace DaemonFiles
{
class TakeBack
{
public:
    explicit TakeBack(DaemonStore& store) : _store(store) {}

    /// var/db back to the owner, mode 0755, when another user has it: at
    /// once, before anything can refuse the start. False (refused) when it
    /// cannot be.
    bool takeDir();
    /// Every name of another user's in var/db, planned; false when one
    /// refuses the start already.
    bool plan();
    /// Whether var/db, root's or the owner's, still holds a database of
    /// another user's that goes back to them and that no daemon makes for
    /// another user (what a take-back an earlier start refused left): one
    /// look at each database's name.
    bool leftOver() const;

private:
    struct Entry
    {
        QByteArray name;
        struct stat status;
    };
    /// Whether `database` goes on into the store of a daemon declared for a
    /// user of its own, at that daemon's start.
    bool goesToAStore(const QByteArray& database) const;
    void takeFile(const Entry& database, const std::vector<Entry>& journals);
    /// Gives the file at `name`, as looked at, the form.
    void give(const QByteArray& name, const struct stat& status, const KovoDbFiles::Form& form);

    DaemonStore& _store;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_TAKEBACK_H
