#ifndef KSCANDIR_H
#define KSCANDIR_H

#include "KDebug.h"
#include "KScanDirDirectiveValue.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <map>

class IKScanDirValueSorter;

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

    // --- Changing and writing back -------------------------------------------------
    // Names and values from callers are checked: a value must not hold a line
    // break or NUL, a name none of "=", ";", "[", "]", a line break or NUL, so
    // that no change can write extra lines into a file. Refusals are logged.

    /// Sets the value that getStringValue(name) reads, quoted by the quoting
    /// rule; nothing happens when no file holds the name.
    void setStringValue(const QString& name, const QString& value);
    /// Sets (or adds) key in section of the file (matched exactly as given; a
    /// file not in the model is added to it). The value is stored as given.
    void setStringValue(const QString& section, const QString& key, const QString& value, const QString& filename);
    bool addDirective(const QString& name, const QString& iniFile, const QString& value);
    bool addDirective(const QString& key, const KScanDirDirectiveValue& value);
    /// Removes the entry of name that value selects (see doFindDirective).
    bool removeDirective(const QString& name, const QString& iniFile, const QString& value);
    /// Replaces all directives of a file of the model.
    bool setFileContent(const QString& filename, const KScanDirDirectiveValueExList_t& directives);
    /// Takes ownership; null means no sorter.
    void setExtensionsWriteSorter(IKScanDirValueSorter* sorter);

    /// Rewrites every file of the model in place: comments, blank lines,
    /// headers and line order stay; directive lines come from the model.
    void flush();
    /// Regenerates every file of the model from the model alone, by section.
    void flushWithSections();
    /// Keeps one copy "<file>.backup" of every file of the model.
    void backup();

    /// The quoting rule for a value written into an ini file.
    static QString normalizeValue(const QString& directiveName, const QString& directiveValue, bool isStringType);
    /// One directive of one file: register, scan, set, flush.
    static void updateDirectiveValue(const QString& filename, const QString& name, const QString& value,
                                     KDebug::StreamId log);
    static void modifyDirective(KDebug::StreamId log, const QString& filename, const QString& directiveName,
                                const QString& newValue);

private:
    void doFilterOutIgnoreFiles();
    void doScan();
    void doParseFileContent(const QByteArray& content, const QString& normalizedPath);
    const KScanDirDirectiveValue* doFindFirst(const QString& name) const;
    const KScanDirDirectiveValue* doFindInFile(const QString& section, const QString& key,
                                               const QString& filename) const;
    bool checkDirective(const QString& key, const QString& value) const;
    DirectiveMatchCode doFindDirective(Multimap_t& directives, const QString& key, const QString& value,
                                       Multimap_t::iterator& chosen) const;
    void doWriteFile(const QString& path, Multimap_t directives);
    void doWriteExtensions(Multimap_t& directives, const QString& key, QByteArray& output);
    void doWriteFileWithSections(const QString& path, const Multimap_t& directives);

    Map_t _fileToDirectives;
    KDebug::StreamId _log;
    QStringList _iniFiles;
    QSet<QString> _ignoreList;
    QSharedPointer<IKScanDirValueSorter> _sorter;

    static KScanDirDirectiveInfoMultimap_t s_metadata;
};

#endif // KSCANDIR_H
