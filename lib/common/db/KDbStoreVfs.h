#ifndef KDBSTOREVFS_H
#define KDBSTOREVFS_H

#include <QtCore/QString>

/// SQLite's way into a database in a folder of another user's (a daemon's
/// store, KovoServerInfo::isAnotherUsersStore), for a process that reads it
/// under SQLite's own locking, write-ahead log included, while that user's
/// daemon writes it. The folder's user may put any kind of file at any name
/// of the database at any moment; through this VFS, SQLite
/// - takes the database's name as given, absolute, no link resolved;
/// - opens there only a plain file of the folder's user with one link: no
///   link is followed, no FIFO, device or directory opened (and so none
///   waited on), and the file checked is the one opened;
/// - makes no file there and removes none: a journal, write-ahead log or
///   shared-memory file that does not exist is not made, and SQLite fails
///   as for a file it cannot open;
/// - opens the database itself only to read.
/// Everything else goes to SQLite's default VFS, whose open and stat calls
/// are replaced by ones that pass every call through, after one thread-local
/// test, unless the thread is inside a call of this VFS.
namespace KDbStoreVfs
{
/// Registers the VFS, once for the process (also when several copies of
/// this code are loaded); false when SQLite's default VFS lacks what it
/// needs. Called by a program that reads such a store (the node agent's
/// store reader, bin/storeread), at its start, before any thread uses
/// SQLite: SQLite's calls are not to be replaced under a thread that runs in
/// them. Never from a library that may be unloaded (an engine extension):
/// SQLite would go on calling into it.
bool install();
/// Whether a copy of this code registered the VFS in this process.
bool isInstalled();
/// The VFS's name, for an SQLite URI's "vfs" parameter.
const char* name();
/// Why the last open through the VFS on this thread was refused, in one
/// sentence naming the file ("... is a FIFO, not a plain file"); empty when
/// none was since the last call. The call forgets it.
QString takeRefusal();
} // namespace KDbStoreVfs

#endif // KDBSTOREVFS_H
