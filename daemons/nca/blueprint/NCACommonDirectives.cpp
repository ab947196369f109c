/*
 * Compares the directives in the ini files on disk with their blueprint rows in the database and
 * names the files that must be flushed. isFlushNeeded drives a run: it scans the files, has
 * directivesAreTheSame load and compare the rows for two groups of files, then adds files with
 * modified memory directives. Differences gather in _directiveErrors over the whole run. The
 * static name lists are shared between threads under a lock, but the row caches and the error list
 * have none, so one object must not be used by two threads at once.
 */
#include "NCACommonDirectives.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KScanDir.h"
#include "NCAConfig.h"
#include "NCAExtension.h"
#include "NCALog.h"
#include "NCAPHPExtensionsData.h"

#include <QDir>
#include <QFileInfo>
#include <QReadWriteLock>

// Both lists are empty until initialize has run, so until then no name is ignored or excepted.
QStringList NCACommonDirectives::_ignoreDirectives;
QSet<QString> NCACommonDirectives::_exceptDirectives;

namespace {
// The main thread rebuilds the lists when the node joins or leaves a cluster
// while the scheduler thread reads them.
QReadWriteLock g_lock;
} // namespace

void NCACommonDirectives::initialize(const NCAConfig& config)
{
    // Entries match as substrings, so "kovo_server_daemon" covers every directive whose name
    // contains it, such as "kovo_server_daemon.keep_alive_interval".
    QStringList ignore{QStringLiteral("node_id"),
                       QStringLiteral("cluster_node_id"),
                       QStringLiteral("kovo_sc.network.hostname"),
                       QStringLiteral("kovo_server_daemon"),
                       QStringLiteral("kovo_extension_manager.dir"),
                       QStringLiteral("kovo_extension_manager.extension")};
    for (const QString& entry : config._ignoredDirectives) {
        const QString name = entry.trimmed();
        // A blank entry would be a substring of every name and keep the whole
        // blueprint out; it is dropped.
        if (!name.isEmpty() && !ignore.contains(name))
            ignore << name;
    }
    // The new list is complete before the lock is taken, so readers wait only for the assignments
    // and never see a half-built list.
    QWriteLocker locker(&g_lock);
    _ignoreDirectives = ignore;
    _exceptDirectives = {QStringLiteral("kovo_server_daemon.keep_alive_interval")};
}

bool NCACommonDirectives::ignoreDirective(const QString& name)
{
    // These names contain the built-in entry "kovo_server_daemon" and would be ignored by the loop
    // below. Answering first keeps them compared, whatever the configuration adds.
    if (name == QLatin1String("kovo_server_daemon.restart_strategy")
        || name == QLatin1String("kovo_server_daemon.restart_strategy_value")
        || name == QLatin1String("kovo_server_daemon.webserver.error_reporting_level"))
        return false;
    QReadLocker locker(&g_lock);
    for (const QString& entry : qAsConst(_ignoreDirectives)) {
        if (name.contains(entry))
            return true;
    }
    return false;
}

// Matches the whole name, unlike ignoreDirective. A name can satisfy both: the keep-alive interval
// is excepted here and ignored there.
bool NCACommonDirectives::exceptDirective(const QString& name)
{
    QReadLocker locker(&g_lock);
    return _exceptDirectives.contains(name);
}

QStringList NCACommonDirectives::ignoreDirectives()
{
    // The copy is made under the lock, so the caller can go through it while initialize replaces
    // the list.
    QReadLocker locker(&g_lock);
    return _ignoreDirectives;
}

NCACommonDirectives::NCACommonDirectives() = default;

NCACommonDirectives::~NCACommonDirectives() = default;

namespace {

// Bit of NCADirectives::flags marking a blueprint row whose directive was
// found in its file during one comparison.
const quint64 MATCHED = 2;

bool isSqlite(const KDbConnectionPtr& conn)
{
    return conn->getDatabase().driverName() == QLatin1String("QSQLITE");
}

// Directives left out of every comparison: those kept on the node, and
// passwords, which seeding keeps out of the blueprint.
bool isCompared(const QString& name)
{
    return !NCACommonDirectives::ignoreDirective(name) && !NCADirectives::isSecret(name);
}

} // namespace

void NCACommonDirectives::saveCommonDirectivesToDb(KDbConnectionPtr conn, const NCAConfig& config,
                                                   const QMap<QString, QMap<QString, NCADirectiveDetails>>& details,
                                                   bool update, const QString& phpVersion)
{
    try {
        // Without `update` the rows of this PHP version are deleted before the new ones are
        // written. A version absent from `details` yields an empty map, not an error.
        if (!update)
            NCADirectives::deleteAll(conn, phpVersion);
        NCADirectives::initializeDbContent(conn, config, details.value(phpVersion), update, phpVersion);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCACommonDirectives::saveCommonDirectivesToDb:" << e.what();
        // Logged here but still thrown, so the caller has to handle the failure.
        throw;
    }
}

QList<NCADirectives> NCACommonDirectives::doLoadDirectivesForFile(KDbConnectionPtr conn, const QString& iniFile,
                                                                  bool useCache)
{
    // `useCache` false skips only the lookup; the fresh rows still replace the cached ones. A file
    // without rows is cached as an empty list and is not queried again until the cache is cleared.
    if (useCache) {
        const auto cached = _fileCache.constFind(iniFile);
        if (cached != _fileCache.constEnd())
            return cached.value();
    }
    const QList<NCADirectives> rows = NCADirectives::loadDirectivesOfFiles(conn, QStringList{iniFile});
    _fileCache.insert(iniFile, rows);
    return rows;
}

void NCACommonDirectives::doClearDirectivesCache()
{
    _fileCache.clear();
    _commonDirectives.clear();
}

void NCACommonDirectives::loadCommonDirectivesFromDb(KDbConnectionPtr conn, const QStringList& iniFiles,
                                                     const QString& phpVersion)
{
    // SQLite reloads on every call. Other databases reload only when the last modification is
    // unknown or newer than the cache: with a cache timestamp of 100, a last update of 100 reuses
    // the file cache, while 101 clears it and becomes the new timestamp.
    if (isSqlite(conn)) {
        doClearDirectivesCache();
        KLOG(NCA_LOG, KDebug::KDBG3) << "NCACommonDirectives::loadCommonDirectivesFromDb: Loading directives from database...";
    } else {
        bool known = false;
        qint64 lastUpdate = 0;
        NCADirectives::lastModified(conn, known, lastUpdate);
        if (known && _cacheTimestamp >= lastUpdate) {
            KLOG(NCA_LOG, KDebug::KDBG3) << "NCACommonDirectives::loadCommonDirectivesFromDb: Using cached directives";
            // Only the per-file cache is reused. The rows are inserted into the multimap again
            // below, so without this clear a second load would hold each of them twice.
            _commonDirectives.clear();
        } else {
            KLOG(NCA_LOG, KDebug::KDBG3) << "NCACommonDirectives::loadCommonDirectivesFromDb: clearing cache...";
            doClearDirectivesCache();
            _cacheTimestamp = lastUpdate;
            KLOG(NCA_LOG, KDebug::KDBG3)
                << "NCACommonDirectives::loadCommonDirectivesFromDb: Loading directives from database...";
        }
    }
    DirectivesMultimap_t& rowsOfVersion = _commonDirectives[phpVersion];
    for (const QString& file : iniFiles) {
        const QList<NCADirectives> rows = doLoadDirectivesForFile(conn, file, true);
        for (const NCADirectives& row : rows)
            rowsOfVersion.insert(std::make_pair(row.name, row));
    }
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCACommonDirectives::loadCommonDirectivesFromDb: Common directives loaded";
}

bool NCACommonDirectives::checkMemoryDirectives(KDbConnectionPtr conn, QStringList& filesToFlush)
{
    // A set, since several modified directives can belong to one file and it should be added once.
    QSet<QString> files;
    for (const NCADirectives& row : NCADirectives::loadModifiedMemoryDirectives(conn))
        files.insert(row.iniFile);
    for (const QString& file : qAsConst(files))
        filesToFlush << file;
    return !files.isEmpty();
}

// Compares in both directions: each scanned directive against its row, then the rows that no
// scanned directive matched. _directiveErrors is not cleared here, so the result also reflects
// differences found by an earlier call in the same run.
bool NCACommonDirectives::directivesAreTheSame(KDbConnectionPtr conn, const KScanDir& scanner,
                                               const NCAPHPExtensionsData& extData, QStringList& filesToFlush,
                                               const QString& phpVersion)
{
    // Rows carry the path the way the scanner keys its files.
    QStringList files;
    for (const QString& file : scanner.getIniFiles())
        files << QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
    loadCommonDirectivesFromDb(conn, files, phpVersion);
    // A copy, so the MATCHED marks stay within this comparison and never reach the loaded rows.
    DirectivesMultimap_t rows = _commonDirectives.value(phpVersion);
    for (auto& row : rows)
        row.second.flags &= ~MATCHED;
    QSet<QString> differing;

    const KScanDir::Map_t& scanned = scanner.directives();
    for (auto file = scanned.cbegin(); file != scanned.cend(); ++file) {
        for (const auto& entry : file.value()) {
            const QString& name = entry.first;
            if (!isCompared(name))
                continue;
            // One name can have rows for several files; only the row of the scanned file counts.
            // The end of the range stands for no match.
            const auto range = rows.equal_range(name);
            auto match = range.second;
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second.iniFile == file.key()) {
                    match = it;
                    break;
                }
            }
            // A directive on disk without a row is logged but is no difference, so it causes no
            // flush.
            if (match == range.second) {
                KLOG(NCA_LOG, KDebug::KDBG3) << "Could not find match in the blueprint for" << file.key() << ":" << name;
                continue;
            }
            match->second.flags |= MATCHED;
            if (!KScanDir::compareStrings(match->second.diskValue, entry.second.value)) {
                _directiveErrors << NCADirectiveErrorInfo{name, match->second.diskValue, entry.second.value, file.key()};
                differing.insert(file.key());
            }
        }
    }

    for (const auto& entry : rows) {
        const NCADirectives& row = entry.second;
        if ((row.flags & MATCHED) != 0 || row.memoryOnly != 0 || row.iniFile.isEmpty() || !isCompared(row.name))
            continue;
        KLOG(NCA_LOG, KDebug::KDBG1) << "The directive" << row.name << "from file" << row.iniFile << "seems to be missing!";
        // A directive missing from its file takes its default, so it differs only when the
        // blueprint wants something else: with a default of 128M, a row of 128M passes and one of
        // 256M is reported. Without loaded extension data the default is a null string, which Qt
        // treats as equal to an empty one.
        const QString expected = extData.loaded ? extData.getDirectiveDefautlValue(row.name, row.iniFile) : QString();
        if (expected != row.diskValue) {
            _directiveErrors << NCADirectiveErrorInfo{row.name, row.diskValue, expected, row.iniFile};
            differing.insert(row.iniFile);
        }
    }

    for (const QString& file : qAsConst(differing))
        filesToFlush << file;
    return _directiveErrors.isEmpty();
}

bool NCACommonDirectives::isFlushNeeded(KDbConnectionPtr conn, const QStringList& directories,
                                        const QString& installDir, const NCAPHPExtensionsData& extData,
                                        QStringList& filesToFlush, const QString& phpVersion)
{
    // Starts the run afresh; errors left from the previous run would make both comparisons below
    // report a difference.
    _directiveErrors.clear();

    KScanDir scanner(KDebug::STDERR);
    scanner.addDirectories(directories);
    // A product ini file linked into a scanned directory is compared under
    // the path its blueprint rows carry: the link's target.
    const QSet<QString> productFiles = NCAExtension::getKovoExtensionsIniFiles();
    // Goes through a copy of the list, because the loop removes files from the scanner and adds
    // others.
    for (const QString& file : QStringList(scanner.getIniFiles())) {
        const QFileInfo info(file);
        if (info.isSymLink() && productFiles.contains(info.fileName())) {
            scanner.removeFile(file);
            scanner.addFile(QDir::toNativeSeparators(info.symLinkTarget()));
        }
    }
    // Added after the link loop, so these paths are scanned as given, without being resolved.
    scanner.addFile(NCAConfig::getGlobalDirectivesIni(installDir));
    scanner.addFile(NCAConfig::getDeploymentIni(installDir));
    scanner.addFile(NCAConfig::resolvePhpIniPath(installDir, phpVersion));
    scanner.addFile(NCAConfig::getMonitorUIIni(installDir));
    scanner.addFile(NCAConfig::getUIUserIniFile(installDir));
    scanner.scan();
    const bool filesSame = directivesAreTheSame(conn, scanner, extData, filesToFlush, phpVersion);

    KScanDir daemonScanner(KDebug::STDERR);
    daemonScanner.addFiles(NCADirectives::getDaemonIniFiles(installDir));
    daemonScanner.scan();
    // This call loads the daemon files' rows in place of those of the first comparison, so neither
    // group's rows are reported missing in the other.
    const bool daemonsSame = directivesAreTheSame(conn, daemonScanner, extData, filesToFlush, phpVersion);

    // All three checks run even when the first already found a difference, so that filesToFlush
    // receives the files of each.
    const bool memoryDiffers = checkMemoryDirectives(conn, filesToFlush);
    return !(filesSame && daemonsSame && !memoryDiffers);
}
