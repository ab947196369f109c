#include "KScanDir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

KScanDirDirectiveInfoMultimap_t KScanDir::s_metadata;

namespace
{
void normalizeFilePath(QString& path)
{
    path = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString normalized(const QString& path)
{
    QString result = path;
    normalizeFilePath(result);
    return result;
}

bool isBlank(QChar c)
{
    return c.isSpace();
}
} // namespace

KScanDir::KScanDir(KDebug::StreamId log) : _log(log) {}

// --- Registration -------------------------------------------------------------------

void KScanDir::addFile(const QString& file)
{
    _iniFiles << file;
    _iniFiles.removeDuplicates();
}

void KScanDir::addFiles(const QStringList& files)
{
    _iniFiles << files;
    doFilterOutIgnoreFiles();
    _iniFiles.removeDuplicates();
}

void KScanDir::addDirectories(const QStringList& dirs)
{
    for (const QString& dir : dirs)
        addFiles(doGetFilesOfDirectory(dir));
}

QStringList KScanDir::doGetFilesOfDirectory(const QString& directory) const
{
    QStringList result;
    const QFileInfo info(directory);
    if (!info.exists() || !info.isDir())
        return result;
    const QStringList names = QDir(directory).entryList(QStringList{QStringLiteral("*.ini")},
                                                        QDir::Files | QDir::Readable | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        result << directory + QDir::separator() + name;
    return result;
}

void KScanDir::addIgnoreFilename(const QString& filename)
{
    _ignoreList.insert(filename);
    doFilterOutIgnoreFiles();
}

void KScanDir::doFilterOutIgnoreFiles()
{
    for (int i = _iniFiles.size() - 1; i >= 0; --i) {
        if (_ignoreList.contains(QFileInfo(_iniFiles.at(i)).fileName()))
            _iniFiles.removeAt(i);
    }
}

void KScanDir::removeFile(const QString& file)
{
    _iniFiles.removeAll(file);
}

void KScanDir::clear()
{
    _iniFiles.clear();
}

// --- Reading ------------------------------------------------------------------------

void KScanDir::scan()
{
    doScan();
}

void KScanDir::doScan()
{
    _fileToDirectives.clear();
    _iniFiles.removeDuplicates();
    for (const QString& path : qAsConst(_iniFiles)) {
        QFile file(path);
        QString error;
        QByteArray content;
        // Only regular files are read: a directory or a device at the path has no
        // ini content, and reading a device could block.
        if (QFileInfo(path).exists() && !QFileInfo(path).isFile()) {
            error = QStringLiteral("Not a regular file");
        } else if (!file.open(QIODevice::ReadOnly)) {
            error = file.errorString();
        } else {
            content = file.readAll();
            if (file.error() != QFileDevice::NoError)
                error = file.errorString();
            file.close();
        }
        if (!error.isEmpty()) {
            KLOG(_log, KDebug::KDBG3) << "Failed to read file '" << path << "' content." << error;
            continue;
        }
        doParseFileContent(content, normalized(path));
    }
}

bool KScanDir::parseDirectiveLine(const QByteArray& line, QString& key, QString& value)
{
    if (line.isEmpty() || line.startsWith(';'))
        return false;
    const int eq = line.indexOf('=');
    if (eq < 0)
        return false;
    QString rawValue = QString::fromUtf8(line.mid(eq + 1));

    int commentFrom = 0;
    int firstNonBlank = 0;
    while (firstNonBlank < rawValue.size() && isBlank(rawValue.at(firstNonBlank)))
        ++firstNonBlank;
    if (firstNonBlank < rawValue.size() && rawValue.at(firstNonBlank) == QLatin1Char('"')) {
        const int closing = rawValue.indexOf(QLatin1Char('"'), firstNonBlank + 1);
        if (closing < 0)
            return false;
        commentFrom = closing + 1;
    }
    const int semicolon = rawValue.indexOf(QLatin1Char(';'), commentFrom);
    if (semicolon > 0)
        rawValue.truncate(semicolon);

    key = QString::fromUtf8(line.left(eq)).trimmed();
    value = rawValue.trimmed();
    return true;
}

void KScanDir::doParseFileContent(const QByteArray& content, const QString& normalizedPath)
{
    QString section;
    Multimap_t directives;
    const QList<QByteArray> lines = content.split('\n');
    for (const QByteArray& rawLine : lines) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            const int open = line.indexOf('[');
            const int close = line.indexOf(']');
            section = QString::fromUtf8(line.mid(open + 1, close - open - 1));
            continue;
        }
        QString key;
        QString value;
        if (!parseDirectiveLine(line, key, value))
            continue;
        directives.insert(std::make_pair(key, KScanDirDirectiveValue{value, normalizedPath, section}));
    }
    _fileToDirectives[normalizedPath] = directives;
}

// --- Lookups ------------------------------------------------------------------------

QString KScanDir::trimString(const QString& value)
{
    QString result = value.trimmed();
    if (result.endsWith(QLatin1Char('"')))
        result.chop(1);
    if (result.startsWith(QLatin1Char('"')))
        result.remove(0, 1);
    return result;
}

bool KScanDir::compareStrings(const QString& a, const QString& b)
{
    auto canonical = [](const QString& s) {
        const QString t = trimString(s);
        if (t.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("1");
        if (t.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("0");
        return t;
    };
    return canonical(a) == canonical(b);
}

const KScanDirDirectiveValue* KScanDir::doFindFirst(const QString& name) const
{
    for (auto file = _fileToDirectives.cbegin(); file != _fileToDirectives.cend(); ++file) {
        const auto it = file->find(name);
        if (it != file->end())
            return &it->second;
    }
    return nullptr;
}

bool KScanDir::getStringValue(const QString& name, QString& value)
{
    const KScanDirDirectiveValue* found = doFindFirst(name);
    if (!found)
        return false;
    value = found->value;
    return true;
}

bool KScanDir::getStringValueTrimmed(const QString& name, QString& value)
{
    const KScanDirDirectiveValue* found = doFindFirst(name);
    if (!found)
        return false;
    value = trimString(found->value);
    return true;
}

int KScanDir::getInt(const QString& name, int defaultValue)
{
    QString text;
    if (!getStringValueTrimmed(name, text))
        return defaultValue;
    bool ok = false;
    const int result = text.trimmed().toInt(&ok, 10);
    return ok ? result : defaultValue;
}

bool KScanDir::getBool(const QString& name, bool defaultValue)
{
    QString text;
    if (!getStringValueTrimmed(name, text))
        return defaultValue;
    text = text.toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("on") ||
        text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("off") || text == QLatin1String("no") ||
        text == QLatin1String("0"))
        return false;
    return defaultValue;
}

bool KScanDir::contains(const QString& name)
{
    return doFindFirst(name) != nullptr;
}

bool KScanDir::contains(const QString& name, const QString& value) const
{
    for (auto file = _fileToDirectives.cbegin(); file != _fileToDirectives.cend(); ++file) {
        const auto range = file->equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            if (compareStrings(it->second.value, value))
                return true;
        }
    }
    return false;
}

const KScanDirDirectiveValue* KScanDir::doFindInFile(const QString& section, const QString& key,
                                                     const QString& filename) const
{
    const auto file = _fileToDirectives.constFind(normalized(filename));
    if (file == _fileToDirectives.cend())
        return nullptr;
    const auto range = file->equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.section == section)
            return &it->second;
    }
    return nullptr;
}

bool KScanDir::getStringValue(const QString& section, const QString& key, const QString& filename,
                              QString& value) const
{
    const KScanDirDirectiveValue* found = doFindInFile(section, key, filename);
    if (!found)
        return false;
    value = found->value;
    return true;
}

bool KScanDir::getStringValueTrimmed(const QString& section, const QString& key, const QString& filename,
                                     QString& value) const
{
    const KScanDirDirectiveValue* found = doFindInFile(section, key, filename);
    if (!found)
        return false;
    value = trimString(found->value);
    return true;
}

void KScanDir::getKeysOfSection(const QString& section, const QString& filename, QStringList& list) const
{
    const auto file = _fileToDirectives.constFind(normalized(filename));
    if (file == _fileToDirectives.cend())
        return;
    for (const auto& entry : *file) {
        if (entry.second.section == section)
            list << entry.first;
    }
}

QStringList KScanDir::getListOfSections(const QString& filename) const
{
    const auto file = _fileToDirectives.constFind(normalized(filename));
    if (file == _fileToDirectives.cend())
        return QStringList();
    QSet<QString> sections;
    for (const auto& entry : *file)
        sections.insert(entry.second.section);
    return sections.values();
}

void KScanDir::setMetadata(const KScanDirDirectiveInfoMultimap_t& metadata)
{
    s_metadata = metadata;
}
