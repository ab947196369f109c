#ifndef KGLOBALS_H
#define KGLOBALS_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <set>

class QFileInfo;
class KDirInfo;
class KPidFile;
class KovoServerInfo;

/// Process-wide utilities of the core library: external commands, pid files,
/// file-system helpers and semaphore key files. Static members only.
class KGlobals
{
public:
    /// Bits of the `flags` argument of the list form of `glob`.
    enum eGlobFlags
    {
        kGlobDirs = 1,
        kGlobFiles = 2,
        kGlobWildCard = 4,
        kGlobRecursive = 8,
        kGlobFullPath = 16,
        kGlobDefault = kGlobDirs | kGlobFiles | kGlobRecursive | kGlobFullPath
    };

    /// Sorted set of texts filled by the set form of `glob`.
    typedef std::set<QString> Set_t;

    static const QString PID_PAGECACHE_CLEANER;
    static const QString PID_RESTART_AGENT;

    KGlobals() = delete;

    // --- External commands ---------------------------------------------------

    /// Runs the command line `cmd` (split into words, no shell) and waits up to
    /// `timeoutSeconds` for it. Returns its exit code; throws KException when it
    /// cannot be started, times out (it is killed first), or crashes.
    static int execute(const QString& cmd, QByteArray& stdoutStr, QByteArray& stderror, KDebug::StreamId log,
                       int timeoutSeconds, const QStringList& env = QStringList());
    /// The same with the program and its arguments apart: each argument reaches
    /// the child unchanged.
    static int execute(const QString& cmd, const QStringList& args, QByteArray& stdoutStr, QByteArray& stderror,
                       KDebug::StreamId log, int timeoutSeconds, const QStringList& env = QStringList());

    // --- Pid files -------------------------------------------------------------

    /// Writes this process's id into `<tmp>/<filename>` (a plain file, never
    /// through a link nor into a FIFO); the file goes when the last copy of
    /// the handle does, if it still holds this process's id.
    static KPidFile createPidFile(KDebug::StreamId log, const KovoServerInfo& info, const QString& filename);
    /// The id held by `<tmp>/<filename>`; -1 when there is no readable file.
    static int getPidOf(KDebug::StreamId log, const KovoServerInfo& info, const QString& filename);
    /// Whether process `pid` runs: a zombie has ended (only its parent's
    /// wait is missing) although signals still reach its pid.
    static bool isProcessRunning(qint64 pid);

    // --- File-system helpers ---------------------------------------------------

    static bool removeDir(const QString& dirname, KDebug::StreamId log);
    static void createSymlink(const QString& realFolder, const QString& symlink, KDebug::StreamId LOG);
    static void glob(const QString& dirname, Set_t& files, const QString& wildcard, bool fullpath, bool isRegex,
                     bool checkFullPath);
    static void glob(const QString& dirname, QStringList& result, const QString& wildcard,
                     size_t flags = kGlobDefault);
    static void dirInfo(KDirInfo& dirinfo);
    static bool canEnterDirectory(const QString& dirname);
    static bool canEnterDirectory(const QFileInfo& file);
    static QString toNativePath(const QString& path);
    static int toInt(const QByteArray& ba, int base);
    static void BlockSigpipe();

    // --- Semaphore key files ---------------------------------------------------

    /// The directory of key files and daemon pid files: $KOVO_TMPDIR, else
    /// $TMPDIR, else /tmp. A variable that is set counts, even when it is empty.
    static QString tempDirectory();
    /// Key file of the named System V semaphore:
    /// "<tempDirectory()>/ksemfile_<name><INSTALLATION_UID>". Reads the
    /// environment on every call.
    static QString makeSemFilePath(const QString& name);
    /// Removes the named semaphore (through the id in its id file) and deletes
    /// its key file and id file. Never throws.
    static void cleanupSemaphore(const QString& semname, KDebug::StreamId LOG);
};

#endif // KGLOBALS_H
