#ifndef KINIFILEVALUESMANAGER_H
#define KINIFILEVALUESMANAGER_H

#include "KParameterDescriptor.h"
#include "KParameterValuesManager.h"
#include "KPhpIniParser.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <memory>
#include <vector>

class QFileInfo;

/// Directive values read from a list of ini files and directories, one
/// parser per file. Among several files that set a name, the one read last
/// answers; declared defaults fill in the names no file sets. Files on disk
/// are never written.
class KIniFileValuesManager : public KParameterValuesManager
{
public:
    KIniFileValuesManager(const QStringList& paths, const QHash<QString, KParameterDescriptor>& descriptors);
    ~KIniFileValuesManager() override;

    QString getValue(const QString& name) const override;
    void setValue(const QString& name, const QString& value) override;
    bool containsValue(const QString& name) const override;
    INI_VALUES_LIST_t getValuesList() const override;

    /// Reads the file; it then answers for every name it sets.
    void addIniFile(const QFileInfo& file);
    /// Reads every readable, non-hidden file of the directory, by name
    /// ignoring case; subdirectories are not entered.
    void addIniDir(const QFileInfo& dir);

    /// A value that a file gives, where it stands.
    struct FileValue
    {
        QString name;
        QString value;
        QString file;
        int line;
    };
    /// Every name a file sets, with the value served and where it stands;
    /// by file in the order read, then by line.
    QList<FileValue> fileValues() const;

    /// A line of a file that gave no value, where it stands.
    struct FileSkippedLine
    {
        KPhpIniParser::SkippedLine skipped;
        QString file;
    };
    /// Every such line, by file in the order read, then by line.
    QList<FileSkippedLine> skippedLines() const;
    /// Whether the file was named itself, not found in a named directory.
    bool isNamedFile(const QString& path) const { return _namedFiles.contains(path); }

private:
    KIniFileValuesManager(const KIniFileValuesManager&) = delete;
    KIniFileValuesManager& operator=(const KIniFileValuesManager&) = delete;

    QHash<QString, KPhpIniParser*> _parsersHash;
    /// The files read, in order (a re-read file keeps its first place).
    QStringList _filesRead;
    QStringList _namedFiles;
    QHash<QString, KPhpIniParser*> _parametersHash;
    KPhpIniParser _newValuesParser;
    /// Every parser created, including those a re-read replaced.
    std::vector<std::unique_ptr<KPhpIniParser>> _ownedParsers;
};

#endif // KINIFILEVALUESMANAGER_H
