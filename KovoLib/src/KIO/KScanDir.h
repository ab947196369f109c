#ifndef KSCANDIR_H
#define KSCANDIR_H

#include "KDebug.h"
#include "KScanDirDirectiveValue.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>

/// The directives of a set of ini files in php.ini syntax, held in memory and
/// looked up by name across all files (first file in path order wins) or by
/// section, key and file.
class KScanDir
{
public:
    enum DirectiveKind
    {
        SD_KIND_UNKNOWN = -1,
        SD_KIND_STRING = 1,
        SD_KIND_BOOLEAN = 2,
        SD_KIND_ENUM = 3,
        SD_KIND_INT = 4,
        SD_KIND_SHORTHAND = 5,
        SD_KIND_INT_BOOLEAN = 8
    };

    enum DirectiveMatchCode
    {
        SD_DIRECTIVE_EXISTS = 0,
        SD_DIRECTIVE_EXISTS_DIFF_VALUE = 1,
        SD_DIRECTIVE_DOES_NOT_EXISTS = 2
    };

    /// Directive key to its occurrences. A std::multimap keeps the entries of one
    /// key in insertion (file line) order, which lookups rely on.
    typedef std::multimap<QString, KScanDirDirectiveValue> Multimap_t;
    /// Normalised file path to that file's directives; its order is the
    /// precedence of files in every lookup by name.
    typedef QMap<QString, Multimap_t> Map_t;

    explicit KScanDir(KDebug::StreamId log);

    // --- Registration and reading --------------------------------------------------
    void addFile(const QString& file);
    void addFiles(const QStringList& files);
    void addDirectories(const QStringList& dirs);
    /// The readable "*.ini" files (links to files included) of a directory.
    QStringList doGetFilesOfDirectory(const QString& directory) const;
    void addIgnoreFilename(const QString& filename);
    void removeFile(const QString& file);
    void clear();
    const QStringList& getIniFiles() const { return _iniFiles; }
    /// Reads every registered file anew; unreadable files are logged and skipped.
    void scan();

    // --- Lookups by name across all files ------------------------------------------
    bool getStringValue(const QString& name, QString& value);
    bool getStringValueTrimmed(const QString& name, QString& value);
    int getInt(const QString& name, int defaultValue);
    bool getBool(const QString& name, bool defaultValue);
    bool contains(const QString& name);
    bool contains(const QString& name, const QString& value) const;

    // --- Lookups in one file ---------------------------------------------------------
    bool getStringValue(const QString& section, const QString& key, const QString& filename, QString& value) const;
    bool getStringValueTrimmed(const QString& section, const QString& key, const QString& filename,
                               QString& value) const;
    void getKeysOfSection(const QString& section, const QString& filename, QStringList& list) const;
    QStringList getListOfSections(const QString& filename) const;

    const Map_t& directives() const { return _fileToDirectives; }

    /// Directive values compared as ini values: quotes and blanks around them do
    /// not count, "on" equals "1" and "off" equals "0".
    static bool compareStrings(const QString& a, const QString& b);
    /// Blanks trimmed, then one trailing and one leading double quote removed.
    static QString trimString(const QString& value);
    /// Splits one trimmed ini line into key and value when it is a directive line
    /// (not empty, no comment, holds "=", no unclosed quote). The value is
    /// trimmed, its trailing comment cut, its quotes kept.
    static bool parseDirectiveLine(const QByteArray& trimmedLine, QString& key, QString& value);

    static void setMetadata(const KScanDirDirectiveInfoMultimap_t& metadata);

private:
    void doFilterOutIgnoreFiles();
    void doScan();
    void doParseFileContent(const QByteArray& content, const QString& normalizedPath);
    const KScanDirDirectiveValue* doFindFirst(const QString& name) const;
    const KScanDirDirectiveValue* doFindInFile(const QString& section, const QString& key,
                                               const QString& filename) const;

    Map_t _fileToDirectives;
    KDebug::StreamId _log;
    QStringList _iniFiles;
    QSet<QString> _ignoreList;

    static KScanDirDirectiveInfoMultimap_t s_metadata;
};

#endif // KSCANDIR_H
