#ifndef NCAEXTENSION_H
#define NCAEXTENSION_H

#include "KDbConnectionPtr.h"
#include "NCADBRecord.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class NCAConfig;
struct NCADirectiveDetails;
class QSqlRecord;

/// One extension of one PHP version as the blueprint records it: a row of
/// NCA_PHP_EXTENSIONS (PHP's own and other extensions) or NCA_KOVO_EXTENSIONS
/// (the product's extensions and components), the ini line that loads it, and
/// the switches of the statistics and Oxlen components.
///
/// Class-wide: the product's own components as the node agent knows them:
/// which display names are components, the ini file of each, its binary and the
/// sibling daemon that serves it, with the name tests built on them. These
/// tables are filled once per process on first use and only read afterwards;
/// the main thread and the scheduler thread both use them, so the filling is
/// guarded.
class NCAExtension : public NCADBRecord
{
public:
    enum EXTENSION_TYPE
    {
        EXTENSION_UNSET = 0,
        EXTENSION_PHP = 1,
        EXTENSION_KOVO = 2,
        EXTENSION_KOVO_COMPONENT = 3
    };

    /// An empty record of the type, with the components' enable directives.
    explicit NCAExtension(EXTENSION_TYPE type = EXTENSION_UNSET);
    /// A record read from a table row; the enable-directive table stays empty.
    NCAExtension(const QSqlRecord& row, EXTENSION_TYPE type);
    NCAExtension(const NCAExtension&) = default;
    NCAExtension& operator=(const NCAExtension&) = default;
    ~NCAExtension() override;

    // --- Rows ----------------------------------------------------------------------
    // Every loader and writer passes the database's KException on.

    /// Writes the record into its type's table ("replace into"; a NULL id when the
    /// id is below 1, the record's id is not refreshed). Writing the statistics
    /// component also keeps its enable directive of the blueprint in step.
    void update(KDbConnectionPtr conn) override;
    static QList<NCAExtension> loadByPHP(KDbConnectionPtr conn, const QString& phpVersion);
    /// An empty version loads every version.
    static QList<NCAExtension> loadAll(KDbConnectionPtr conn, const QString& phpVersion);
    /// By name; a PHP-table row wins over a product-table row of the same name.
    static QMap<QString, NCAExtension> loadAllAsMap(KDbConnectionPtr conn, const QString& phpVersion);
    /// The PHP table's row first; an empty record of EXTENSION_UNSET when neither table has one.
    static NCAExtension loadByName(KDbConnectionPtr conn, const QString& name, const QString& phpVersion);
    static QStringList getInstalledExtensions(KDbConnectionPtr conn, const QString& phpVersion);
    /// False also when the database fails (logged).
    static bool isLoaded(const QString& name, KDbConnectionPtr conn, const QString& phpVersion);
    /// An empty version deletes every version.
    static void deleteAll(KDbConnectionPtr conn, const QString& phpVersion);
    /// Every PHP version's rows of the name, in both tables.
    static void deleteByName(KDbConnectionPtr conn, const QString& name);

    // --- The ini line that loads the extension ---------------------------------------
    QString getExtBinary() const;
    /// The key, and for a component with an enable directive that directive second.
    QStringList getDirectiveKey() const;
    QString getDirectiveValue(const QString& installDir) const;
    /// The ini file (of the scan directories and the active php.ini) whose
    /// directive loads "<name>.so"; the active php.ini when none does.
    static QString locateIniFileForExtension(const NCAConfig& config, const QString& name);

    // --- Component switches ------------------------------------------------------------
    static QString getStatisticsIniFile(const QString& installDir);
    static QString getOxlenIniFile(const QString& installDir);
    static void enableKovoStatistics(bool enable, const QString& installDir);
    static void enableOxlen(bool enable, const QString& installDir);
    static bool isStatisticsEnabled(const QString& installDir);

    // --- What the running PHP has loaded (NCAExtensionCurrentStatus.cpp) -------------
    /// Merges the active version's extension map, its rows and the extensions
    /// the running PHP reports; writes rows for extensions found new or found
    /// loaded again and queues event 78 for each. Other versions are skipped.
    /// An unreachable web server throws KException unless waitForWebServer,
    /// which retries within NCAMemoryDirectives' wait limit and then gives up.
    static void currentStatus(KDbConnectionPtr conn, const NCAConfig& config,
                              QMap<QString, QMap<QString, NCAExtension>>& extensions,
                              QMap<QString, QMap<QString, NCADirectiveDetails>>& directiveDetails, bool waitForWebServer);

    QString name;
    QString version;
    qint32 installed = 0;
    qint32 loaded = 0;
    QString iniFile;
    /// Component display name to the directive that enables it.
    QMap<QString, QString> enableDirectives;
    QString phpVersion;
    qint64 id = -1;
    EXTENSION_TYPE type = EXTENSION_UNSET;
    QString subPath;
    QString extensionId;
    QString binary;

    // --- Class-wide component tables and name tests ----------------------------------
    static bool isGlobal(const QString& name);
    static bool isXDebug(const QString& name);
    static bool isStatistics(const QString& name);
    static bool isOxlen(const QString& name);
    /// Trims both texts and strips one double quote at each end, then compares exactly.
    static bool compareStrings(const QString& a, const QString& b);

    static bool isKovoComponent(const QString& name);
    /// The component's ini file name, "" for an unknown name.
    static QString getIniForKovoComponent(const QString& name);
    /// The component's binary relative to the extension directory, "unknown.so" for others.
    static QString sharedLibraryName(const QString& name);
    /// The serving daemon (an NCANetwork::DAEMON value), -1 for none.
    static int getRelatedDaemon(const QString& name);
    /// Every component ini file known so far plus the product's fixed ini files.
    /// It fills nothing: before any other component operation it gives the fixed ones only.
    static QSet<QString> getKovoExtensionsIniFiles();

    static void doPopulateKovoExtensionsMap();
    static void doPopulateKovoExtensionToDaemonMap();

    static const QMap<QString, QString>& kovoExtensions();
    static const QMap<QString, QString>& kovoExtensionsDllNames();
    static const QMap<QString, int>& extensionToDaemon();

private:
    static QMap<QString, QString> s_kovoExtensions;
    static QMap<QString, QString> s_kovoExtensionsDllNames;
    static QMap<QString, int> s_extensionToDaemon;
};

#endif // NCAEXTENSION_H
