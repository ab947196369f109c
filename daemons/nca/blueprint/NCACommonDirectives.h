#ifndef NCACOMMONDIRECTIVES_H
#define NCACOMMONDIRECTIVES_H

#include "KDbConnectionPtr.h"
#include "NCADirectiveDetails.h"
#include "NCADirectiveErrorInfo.h"
#include "NCADirectives.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>

class KScanDir;
class NCAConfig;
class NCAPHPExtensionsData;

/// The blueprint's comparison and bookkeeping: starts the seeding of a PHP
/// version, loads the blueprint rows of a set of ini files (with a cache kept
/// while the blueprint does not change), and compares the ini files on disk
/// and the running values with the blueprint.
///
/// Class-wide, the directives that never leave the node (its identity, the
/// agent's own settings, the extension manager's loading lines): kept out of
/// blueprint seeding and of the comparisons of ini files with the blueprint.
///
/// An instance is used by one thread at a time.
class NCACommonDirectives
{
public:
    /// Directive name to rows, rows of one name in insertion order.
    typedef std::multimap<QString, NCADirectives> DirectivesMultimap_t;

    NCACommonDirectives();
    virtual ~NCACommonDirectives();

    /// Seeds the blueprint of `phpVersion` (create mode: its rows are deleted
    /// first) with the version's entry of `details` (version to directive
    /// name to details). Runs inside the caller's transaction; a KException
    /// is logged and thrown on.
    static void saveCommonDirectivesToDb(KDbConnectionPtr conn, const NCAConfig& config,
                                         const QMap<QString, QMap<QString, NCADirectiveDetails>>& details,
                                         bool update, const QString& phpVersion);

    /// The blueprint rows (of every PHP version) of one ini file, from the
    /// file cache when `useCache` and it holds the file.
    QList<NCADirectives> doLoadDirectivesForFile(KDbConnectionPtr conn, const QString& iniFile, bool useCache);
    void doClearDirectivesCache();
    /// Refills the blueprint rows of `phpVersion` with the rows of `iniFiles`;
    /// the file cache is reused on a cluster database while the blueprint's
    /// change time has not moved, and never on SQLite.
    void loadCommonDirectivesFromDb(KDbConnectionPtr conn, const QStringList& iniFiles, const QString& phpVersion);
    /// True when some memory-only directive runs with another value than its
    /// disk value; appends the ini files of such directives to `filesToFlush`.
    bool checkMemoryDirectives(KDbConnectionPtr conn, QStringList& filesToFlush);
    /// Compares the scanned files with the blueprint, appending a record per
    /// mismatch and the files that differ to `filesToFlush`; true when no
    /// mismatch is recorded (since the last isFlushNeeded).
    bool directivesAreTheSame(KDbConnectionPtr conn, const KScanDir& scanner, const NCAPHPExtensionsData& extData,
                              QStringList& filesToFlush, const QString& phpVersion);
    /// Compares the product, global, deployment, PHP, GUI and daemon ini
    /// files and the running values with the blueprint of `phpVersion`;
    /// true when ini files must be rewritten (appended to `filesToFlush`).
    /// The mismatches found are in directiveErrors() afterwards.
    bool isFlushNeeded(KDbConnectionPtr conn, const QStringList& directories, const QString& installDir,
                       const NCAPHPExtensionsData& extData, QStringList& filesToFlush, const QString& phpVersion);

    /// The mismatches of the last isFlushNeeded, in the order found.
    const QList<NCADirectiveErrorInfo>& directiveErrors() const { return _directiveErrors; }
    /// The blueprint rows loaded last, by PHP version.
    const QMap<QString, DirectivesMultimap_t>& commonDirectives() const { return _commonDirectives; }

    /// Rebuilds both lists from the fixed names and the configuration's
    /// excluded directives; called at every daemon initialisation.
    static void initialize(const NCAConfig& config);
    /// True: keep the directive out of seeding and comparison.
    static bool ignoreDirective(const QString& name);
    /// True: seed the directive although it is ignored.
    static bool exceptDirective(const QString& name);

    static QStringList ignoreDirectives();

private:
    QMap<QString, DirectivesMultimap_t> _commonDirectives;
    QList<NCADirectiveErrorInfo> _directiveErrors;
    qint64 _cacheTimestamp = 0;
    QMap<QString, QList<NCADirectives>> _fileCache;

    static QStringList _ignoreDirectives;
    static QSet<QString> _exceptDirectives;
};

#endif // NCACOMMONDIRECTIVES_H
