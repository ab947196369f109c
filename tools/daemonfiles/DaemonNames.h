#ifndef DAEMONFILES_DAEMONNAMES_H
#define DAEMONFILES_DAEMONNAMES_H

// The names a daemon of the installation makes for itself in the shared
// folders, and the settings they come from, read as the daemon reads them:
// with the daemons' own ini reader over the same descriptors and files.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <vector>

namespace DaemonFiles
{
/// The settings of daemon `program` that its names come from.
struct Settings
{
    QByteArray logDir;
    QByteArray tempDir;
    QByteArray dataDir;
    QByteArray installDir;
    /// The web server's user and group; 0 when the global directives give
    /// none (the installer writes them).
    int httpdUid = 0;
    int httpdGid = 0;
    /// taskd's client socket (kovo_jobqueue.binding).
    QByteArray binding;
    /// eventd's one-daemon lock file and its two sockets' parameters.
    QByteArray singleInstance;
    QByteArray eventsTransport;
    QByteArray commandsTransport;
};

/// Reads them from the files daemon `program` (taskd, eventd or apd) of the
/// installation `install` reads: its etc/<program>.ini with
/// share/descriptors/<program>.xml (apd's own settings name none of them),
/// and the global directives file that one names (apd: etc/'s), read with
/// share/descriptors/KovoGlobalDirectives.xml. Throws KException when a file
/// cannot be read.
Settings readSettings(const QString& install, const QByteArray& program);

/// A name that the daemon makes for itself in a shared folder: `name` in
/// `folder`, or, for a pattern, every name there beginning with `name` and
/// ending with `suffix`, taken as they are (no byte is a pattern). One not
/// to keep is only ever removed (a key file of a semaphore).
struct OwnName
{
    QByteArray folder;
    QByteArray name;
    QByteArray suffix;
    bool pattern = false;
    bool keep = true;
};

struct DaemonNames
{
    /// Its own log file, and the sockets it listens at once it runs.
    QByteArray logFile;
    QList<QByteArray> sockets;
    /// What a start of it as another user may find left by an earlier one,
    /// in the order handed over.
    std::vector<OwnName> own;
    /// The database directory, <data_dir>/db.
    QByteArray storeDir;
};

/// The names of daemon `program`, running under `pidName`, with those
/// settings. Its pid file, channel socket, key files and shared memory lie
/// in the installation's tmp/ that the control scripts give it
/// ($KOVO_TMPDIR, KGlobals::tempDirectory). Of the sockets and files a
/// setting places, only those that are one name in tmp/ are its own names
/// there: a setting never makes root act outside tmp/ (the daemon itself
/// replaces what it finds elsewhere).
DaemonNames daemonNames(const QByteArray& program, const QByteArray& pidName, const Settings& settings);

/// The name in tmp/ (`tmpDir`) that `path` gives a file there: one name of
/// letters, digits, "_", "." and "-" (not first), alone or in tmp/; empty
/// for any other path.
QByteArray tmpName(const QByteArray& path, const QByteArray& tmpDir);
} // namespace DaemonFiles

#endif // DAEMONFILES_DAEMONNAMES_H
