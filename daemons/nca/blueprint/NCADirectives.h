#ifndef NCADIRECTIVES_H
#define NCADIRECTIVES_H

#include "KDbConnectionPtr.h"
#include "NCADBRecord.h"
#include "NCADirectiveLoader.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class NCAConfig;
class QSqlRecord;
struct NCADirectiveDetails;

/// One directive of the blueprint: the value one ini directive (of one file,
/// section and PHP version) is to have on every node. The rows live in four
/// tables, one per directive type; the type is derived from the content each
/// time, so a record is always written where its content says it belongs.
class NCADirectives : public NCADBRecord, public NCADirectiveLoader
{
public:
    enum DirectiveType
    {
        DIRECTIVE_ANY = -1,
        DIRECTIVE_DAEMON = 0,
        DIRECTIVE_KOVO_EXTENSION = 1,
        DIRECTIVE_PHP_EXTENSION = 2,
        DIRECTIVE_COMMON = 3
    };

    NCADirectives();
    explicit NCADirectives(const QSqlRecord& row);
    NCADirectives(const NCADirectives&) = default;
    NCADirectives& operator=(const NCADirectives&) = default;
    ~NCADirectives() override;

    DirectiveType getType() const;
    /// The upper-case MD5 of the ini file's path; computed once and kept.
    QString getIniFileHash();

    /// Writes the record and stamps the blueprint's change time. Throws KException.
    void update(KDbConnectionPtr conn) override;
    /// Writes the record into its type's table; a failure is logged and
    /// thrown to the caller, the row keeping its old content.
    virtual void update(KDbConnectionPtr conn, bool stampMetadata);
    /// For logs; password values are masked.
    QString toString() const;

    /// Passwords are never shown: SECRET_MASK stands for their values in
    /// texts, here and in the daemon's configuration summary.
    static const char* const SECRET_MASK;
    static bool isSecret(const QString& name);
    static QString shownValue(const QString& name, const QString& value);

    static QString tableName(int type);
    static QString getReplaceIntoQueryFortype(int type);
    static bool isDbHasDirectives(KDbConnectionPtr conn);
    static void lastModified(KDbConnectionPtr conn, bool& known, qint64& time);
    static void updateMetadata(KDbConnectionPtr conn);
    static void deleteAll(KDbConnectionPtr conn, const QString& phpVersion);
    static void deleteByName(KDbConnectionPtr conn, const QString& name);
    static NCADirectives loadDirective(KDbConnectionPtr conn, const QString& name, DirectiveType type,
                                       const QString& iniSection, const QString& phpVersion);
    /// The same search for readers that know the blueprint only by its loader interface.
    Directive loadDirective(KDbConnectionPtr conn, const QString& name, NCADirectiveLoader::DirectiveType type,
                            const QString& iniSection, const QString& phpVersion) const override;
    static QList<NCADirectives> loadAll(KDbConnectionPtr conn);
    static QList<NCADirectives> loadDirectivesOfFiles(KDbConnectionPtr conn, const QStringList& iniFiles);
    static QList<NCADirectives> loadModifiedMemoryDirectives(KDbConnectionPtr conn,
                                                             const QStringList* iniFiles = nullptr);
    static QList<NCADirectives> loadDirectivesOfExtension(KDbConnectionPtr conn, const QString& extension);
    static QList<NCADirectives> loadDirectivesOfDaemon(KDbConnectionPtr conn, const QString& daemon);
    static QMap<QString, NCADirectives> loadDirectivesOfExtensionAsMap(KDbConnectionPtr conn,
                                                                      const QString& extension,
                                                                      const QString& phpVersion);
    static void getIniFilesFromDB(KDbConnectionPtr conn, QStringList& phpIniFiles, QStringList& otherIniFiles);
    static QStringList getDaemonIniFiles(const QString& installDir);
    static QString getPHPVersionByIni(const QString& iniPath);
    static bool isFileSupportsSections(const QString& path);
    static QString getIniFileForMemoryDirective(const NCAConfig& config, const QMap<QString, QString>& iniFiles,
                                                const QMap<QString, QString>& directiveToIniFile,
                                                const QString& name, const QString& phpVersion);
    static bool isDirectiveReloadable(const QString& name);
    static bool isDirectiveReloadable(const QStringList& names);

    /// Seeds the blueprint of `phpVersion` from the ini files of the
    /// installation, of the PHP version and of the daemons, and (create mode)
    /// from the directives only the running PHP knows. Update mode reads only
    /// ini files that have no rows yet. `details` is the version's extension
    /// map (name to details; empty when none). Runs inside the caller's
    /// transaction; database errors leave as KException.
    static void initializeDbContent(KDbConnectionPtr conn, const NCAConfig& config,
                                    const QMap<QString, NCADirectiveDetails>& details, bool update,
                                    const QString& phpVersion);
    /// Places a directive the blueprint does not hold yet, from the active
    /// version's extension map and the ini files that exist: true with
    /// `directive` filled (name, file, extension, daemon, version), false with
    /// it untouched when no map entry or no ini file was found.
    static bool guessDirective(const QString& name, const NCAConfig& config, NCADirectives& directive,
                               const QString& phpVersion);

    QString name;
    QString diskValue;
    QString memoryValue;
    QString extension;
    QString daemon;
    QString iniFile;
    int memoryOnly = 0;
    QString iniSection;
    int requiresRestart = 1;
    QString iniFileHash;
    QString phpVersion;
    quint64 flags = 0;

    /// Names whose changes take effect without a restart; filled by seeding.
    static QSet<QString> reloadableDirectivesSet;
};

/// The text as an SQL string literal of the connection's driver.
QString sqlSafeString(KDbConnectionPtr conn, const QString& text);

#endif // NCADIRECTIVES_H
