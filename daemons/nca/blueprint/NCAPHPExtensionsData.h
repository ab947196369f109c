#ifndef NCAPHPEXTENSIONSDATA_H
#define NCAPHPEXTENSIONSDATA_H

#include "NCADirectiveDetails.h"
#include "NCAExtension.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

class KJSONElement;
class KovoServerInfo;

/// The extension map of one PHP version ("share/kovo_extensions_map.json" under
/// the version's directory): the PHP extensions, product components and daemons
/// whose directives the blueprint manages, the ini file of each, and per
/// directive its default on this system and whether a change needs a restart.
class NCAPHPExtensionsData
{
public:
    NCAPHPExtensionsData();
    NCAPHPExtensionsData(const NCAPHPExtensionsData&) = default;
    NCAPHPExtensionsData& operator=(const NCAPHPExtensionsData&) = default;
    virtual ~NCAPHPExtensionsData();

    /// Reads the map file, replacing what an earlier load read. Throws KException
    /// when the file is missing, unreadable or not a JSON object; `loaded` is
    /// false from the start of a load until it has gone through the whole file.
    void load(const QString& mapFile, const QString& installDir, const QString& scanDir, const QString& phpVersion);

    /// The ini line that enables an extension entry (daemon entries are not
    /// considered): key, value, full ini path and, for components with an enable
    /// directive, that directive. False, with nothing touched, for an unknown entry.
    bool getExtensionINILine(const QString& name, QString& key, QString& value, QString& iniPath,
                             QString& secondKey) const;
    QString getSuitableINIFileForExtension(const QString& name) const;

    bool isExtensionInstalled(const NCAExtension& record, const KovoServerInfo& info);
    static bool isKovoComponentInstalled(const NCAExtension& record, const QString& extensionsDir);
    /// Lists the directory tree's file names into `files` unless it holds some already.
    static void doGetFilesOfDirectory(const QString& directory, QSet<QString>& files);
    /// The default on this system; empty when none applies or it cannot be read.
    static QString readDefaultValue(const KJSONElement& directive);
    /// True when a restriction names a Linux system.
    static bool isRestrictionOK(const KJSONElement& restrictions);

    /// A directive of a product component or of a daemon entry.
    bool isKovoDirective(const QString& name) const;
    bool getDirectiveDetails(const QString& name, NCADirectiveDetails& details) const;
    /// The default of the directive in the ini file of the path's file name.
    QString getDirectiveDefautlValue(const QString& name, const QString& iniPath) const;
    /// The module's list, created empty when missing.
    QList<NCADirectiveDetails>& getDirectiveDetailsForModule(const QString& module);
    /// False, with `list` untouched, when the module has no list.
    bool getDirectiveDetailsForModule(const QString& module, QList<NCADirectiveDetails>& list) const;

    QMap<QString, NCAExtension> extensions;
    QMap<QString, NCAExtension> daemons;
    QMap<QString, NCADirectiveDetails> directives;
    QMap<QString, QString> directiveIniFiles;
    /// "<directive>@<ini file name>" to the directive's default.
    QMap<QString, QString> directiveDefaults;
    QString installDir;
    bool loaded = false;
    /// File names under the active PHP's extensions directory, listed on first need.
    QSet<QString> installedFiles;
    QString scanDir;
    QMap<QString, QList<NCADirectiveDetails>> moduleDirectives;

private:
    void addDirective(const KJSONElement& directive, const QString& entryName, bool daemon, const QString& entryIniFile);
};

#endif // NCAPHPEXTENSIONSDATA_H
