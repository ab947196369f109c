#include "KIniFileValuesManager.h"

#include <KException.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <algorithm>

KIniFileValuesManager::KIniFileValuesManager(const QStringList& paths,
                                             const QHash<QString, KParameterDescriptor>& descriptors)
    : _newValuesParser(QStringList(QString()))
{
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir())
            addIniDir(info);
        else if (info.isFile()) {
            addIniFile(info);
            _namedFiles.append(info.absoluteFilePath());
        }
        else
            throw KException(QStringLiteral("Error to access the %1 file (is not a regular file/directory or it "
                                            "does not exists)")
                                 .arg(path),
                             __FILE__, __LINE__);
    }

    // A default never hides a value from a file; a declaration without a
    // default leaves the name without value.
    for (auto it = descriptors.constBegin(); it != descriptors.constEnd(); ++it) {
        if (it->defaultValue().isNull())
            continue;
        if (!_parametersHash.contains(it->name()))
            setValue(it->name(), it->defaultValue());
    }
}

KIniFileValuesManager::~KIniFileValuesManager() = default;

void KIniFileValuesManager::addIniFile(const QFileInfo& file)
{
    const QString path = file.absoluteFilePath();
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable())
        throw KException(QStringLiteral("Error to access the %1 file (is not a regular file, does not exists, "
                                        "wrong permissions or is not readable)")
                             .arg(path),
                         __FILE__, __LINE__);

    _parsersHash.remove(path);
    _ownedParsers.push_back(std::make_unique<KPhpIniParser>(QStringList(QString())));
    KPhpIniParser* parser = _ownedParsers.back().get();
    parser->addFile(path);

    _parsersHash.insert(path, parser);
    if (!_filesRead.contains(path))
        _filesRead.append(path);
    for (const auto& entry : parser->entriesByDeclarationOrder())
        _parametersHash.insert(entry.first, parser);
}

void KIniFileValuesManager::addIniDir(const QFileInfo& dir)
{
    const QString path = dir.absoluteFilePath();
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir() || !info.isReadable())
        throw KException(QStringLiteral("Error to access the %1 file (is not a directory file, does not exists, "
                                        "wrong permissions or is not readable)")
                             .arg(path),
                         __FILE__, __LINE__);

    const QStringList names =
        QDir(path).entryList(QDir::Files | QDir::Readable | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names)
        addIniFile(QFileInfo(QStringLiteral("%1/%2").arg(path, name)));
}

QString KIniFileValuesManager::getValue(const QString& name) const
{
    const KPhpIniParser* parser = _parametersHash.value(name);
    if (!parser)
        throw KException(QStringLiteral("The parameter '%1' is not defined in any of the INI file(s): %2")
                             .arg(name, QStringList(_parsersHash.keys()).join(QStringLiteral(", "))),
                         __FILE__, __LINE__);
    return parser->value(name);
}

void KIniFileValuesManager::setValue(const QString& name, const QString& value)
{
    if (KPhpIniParser* parser = _parametersHash.value(name)) {
        parser->setString(name, value);
        return;
    }
    _newValuesParser.setString(name, value);
    _parametersHash.insert(name, &_newValuesParser);
}

bool KIniFileValuesManager::containsValue(const QString& name) const
{
    return _parametersHash.contains(name);
}

QList<KIniFileValuesManager::FileValue> KIniFileValuesManager::fileValues() const
{
    QList<FileValue> result;
    for (const QString& path : _filesRead) {
        const KPhpIniParser* parser = _parsersHash.value(path);
        QList<FileValue> values;
        QSet<QString> seen;
        for (const auto& entry : parser->entriesByDeclarationOrder()) {
            // A name appears once, for the file whose value is served.
            if (_parametersHash.value(entry.first) != parser || parser->lineOf(entry.first) == 0 ||
                seen.contains(entry.first))
                continue;
            seen.insert(entry.first);
            values.append({entry.first, parser->value(entry.first), path, parser->lineOf(entry.first)});
        }
        std::sort(values.begin(), values.end(), [](const FileValue& a, const FileValue& b) { return a.line < b.line; });
        result += values;
    }
    return result;
}

QList<KIniFileValuesManager::FileSkippedLine> KIniFileValuesManager::skippedLines() const
{
    QList<FileSkippedLine> result;
    for (const QString& path : _filesRead) {
        for (const KPhpIniParser::SkippedLine& skipped : _parsersHash.value(path)->skippedLines())
            result.append({skipped, path});
    }
    return result;
}

INI_VALUES_LIST_t KIniFileValuesManager::getValuesList() const
{
    INI_VALUES_LIST_t result;
    for (auto it = _parametersHash.constBegin(); it != _parametersHash.constEnd(); ++it)
        result.append(qMakePair(it.key().toLocal8Bit(), it.value()->value(it.key()).toLocal8Bit()));
    return result;
}
