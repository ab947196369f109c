#ifndef KDBGUARD_H
#define KDBGUARD_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

class QSqlDatabase;

/// What a daemon's SQLite connections to a database that another user may
/// write are held to: that user may put any schema there (a view or a
/// trigger that never ends, a function the schema should not call), and a
/// statement of that user's making must not hold the daemon.
///
/// Once a daemon installs it, every SQLite connection the process opens is
/// looked at as it opens (whoever opens it: the pools, KovoDB, the database
/// files' catalogue, code that opens its own). A connection to a file that
/// another user may write (untrustedReason) gets SQLite's defences for a
/// file it does not trust (trusted_schema off, SQLITE_DBCONFIG_DEFENSIVE, no
/// memory-mapped reads) and a deadline on each statement: a statement that
/// runs longer than the daemon's deadline, or is still running StopGraceMs
/// after the daemon was asked to stop, is ended, and fails as SQLite's
/// "interrupted" error fails on its path. The first such end on a file says
/// so at WARNING, once per file and reason. A connection to any other file
/// is left as it is: no defences, no deadline, no cost.
///
/// Statements are told apart by SQLite's trace of each statement's start
/// (a trigger's program or a statement nested in one is part of it); the
/// deadline is looked at every so many steps of the statement, so one too
/// short to reach that many runs untouched. A statement's time runs from its
/// first step to its last: the time waited for another connection's lock,
/// and the caller's own between two rows, count towards its deadline. A lock
/// another connection holds is waited for no longer than that deadline (and
/// not past the stop's grace), whatever busy time-out the connection was
/// opened with: then the statement fails as a locked database does, from
/// the open on for a connection opened through open(), else from its first
/// statement's start (the preparation of that statement, which may read the
/// schema, waits as the connection's own busy time-out says).
///
/// Engine extensions link this library too and never install it: a PHP
/// worker's connections stay as they are.
namespace KDbGuard
{
/// How long a statement still runs on such a file once the daemon is asked
/// to stop: one in flight may end, none holds the stop.
constexpr int StopGraceMs = 2000;

/// Puts every SQLite connection the process opens from now on under the
/// rule, each statement on a file of another user's to write held to
/// `deadlineMs`. Called once by a daemon at its start, before it opens a
/// database; a later call only sets the deadline.
void install(int deadlineMs);
bool isInstalled();
int deadlineMs();
/// The web server's group (kovo.httpd_gid), whose write bit on a database
/// makes it one another user may write; set once the daemon has read it.
/// 0: none known.
void setWebServerGroup(gid_t gid);
/// Where an ended statement is said: the service's log unless set.
void setLogStream(KDebug::StreamId log);

/// Why a database file of that owner, group and mode (as lstat gives them)
/// is one another user may write, for a process of user `self` in group
/// `selfGroup`: its owner is neither that user nor root, the web server's
/// group (`webGroup`, not the process's own) may write it, every user may, or
/// it is no plain file. Empty when none holds.
QString untrustedReason(uid_t owner, gid_t group, mode_t mode, uid_t self, gid_t selfGroup, gid_t webGroup);
/// The same for the file at `path`, for this process; a file that cannot be
/// looked at counts as untrusted, a missing name (a database in memory) not.
QString untrustedReason(const QString& path);

/// Whether the open connection is held to the rule (for tests and logs).
bool guards(const QSqlDatabase& db);
/// QSqlDatabase::open, and then, on a guarded connection, its lock waits
/// held to the deadline at once (the driver sets its own busy time-out once
/// the file is open, after the guard looked at it). What the database layer
/// and the daemons open their SQLite connections with.
bool open(QSqlDatabase& db);
} // namespace KDbGuard

#endif // KDBGUARD_H
