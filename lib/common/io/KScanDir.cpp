#include "KScanDir.h"

#include "IKScanDirValueSorter.h"
#include "KFileUtils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

KScanDirDirectiveInfoMultimap_t KScanDir::s_metadata;

namespace
{
QString normalized(const QString& path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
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
        const QFileInfo info(path);
        if (info.exists() && !info.isFile()) {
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
    while (firstNonBlank < rawValue.size() && rawValue.at(firstNonBlank).isSpace())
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

// --- Changing and writing back ------------------------------------------------------

namespace
{
const QString EXTENSION_KEY = QStringLiteral("extension");
const QString KOVO_EXTENSION_KEY = QStringLiteral("kovo_extension");

bool isExtensionKey(const QString& key)
{
    return key == EXTENSION_KEY || key == KOVO_EXTENSION_KEY;
}

// A section header as the reader sees it; never mistaken for a directive.
bool isSectionHeader(const QByteArray& trimmedLine)
{
    return trimmedLine.startsWith('[') && trimmedLine.endsWith(']');
}

QByteArray directiveLine(const QString& key, const QString& separator, const QString& value)
{
    return (key + separator + value).toUtf8() + '\n';
}

// The text of a rewritten file: operators append to these files (echo
// name=value >> file), so its last line ends with its line break and nothing
// gets glued onto it.
QByteArray fileText(const QByteArray& output)
{
    const QByteArray text = output.trimmed();
    return text.isEmpty() ? text : text + '\n';
}

// Replaces the file's content through "<file>.new" and a rename (the file's
// owner, group and mode kept), so that readers see the old or the new content.
void safeWriteFileContent(const QByteArray& content, const QString& filename, KDebug::StreamId log)
{
    QString failure;
    if (!KFileUtils::replaceFileContent(filename, content, ".new", 0666, log, &failure))
        KLOG(log, KDebug::KWARNING) << failure;
}

// Values from callers must stay on their line.
bool valueIsWritable(const QString& value)
{
    return !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r')) && !value.contains(QChar(0));
}

bool holdsNone(const QString& text, const QString& forbidden)
{
    for (const QChar c : text) {
        if (c.isNull() || forbidden.contains(c))
            return false;
    }
    return true;
}

bool keyIsWritable(const QString& key)
{
    return holdsNone(key, QStringLiteral("=;[]\n\r"));
}

// Sections may hold "=" (as in [PATH=/var/www]) but must stay one header line.
bool sectionIsWritable(const QString& section)
{
    return holdsNone(section, QStringLiteral("[]\n\r"));
}
} // namespace

QString KScanDir::normalizeValue(const QString& directiveName, const QString& directiveValue, bool isStringType)
{
    const QString name = trimString(directiveName);
    if (name == QLatin1String("error_reporting"))
        return trimString(directiveValue);

    QString value = directiveValue.trimmed();
    const bool at = value.startsWith(QLatin1Char('@'));
    if (at)
        value = value.mid(1).trimmed();
    static const QByteArray needQuotes(" ;!=[]()$~&|");
    const QByteArray bytes = value.toLocal8Bit();
    bool quote = false;
    for (const char c : needQuotes)
        quote = quote || bytes.contains(c);
    if (!isStringType || !quote)
        return directiveValue;
    if (!value.startsWith(QLatin1Char('"')))
        value.prepend(QLatin1Char('"'));
    if (!value.endsWith(QLatin1Char('"')))
        value.append(QLatin1Char('"'));
    return at ? QLatin1Char('@') + value : value;
}

// The quoting of a value as written: directives unknown to the metadata, or
// listed more than once, count as strings.
static QString KScanDir_handleQuotes(const QString& name, const QString& value,
                                     const KScanDirDirectiveInfoMultimap_t& metadata)
{
    bool isString = true;
    if (!metadata.empty() && metadata.count(name) == 1)
        isString = metadata.find(name)->second.kind == KScanDir::SD_KIND_STRING;
    return KScanDir::normalizeValue(name, value, isString);
}

bool KScanDir::checkDirective(const QString& key, const QString& value) const
{
    if (!keyIsWritable(key)) {
        KLOG(_log, KDebug::KERROR) << "Refusing directive name" << key
                                   << ": a name must not hold '=', ';', '[', ']', a line break or NUL";
        return false;
    }
    if (!valueIsWritable(value)) {
        KLOG(_log, KDebug::KERROR) << "Refusing value of directive" << key
                                   << ": a value must not hold a line break or NUL";
        return false;
    }
    return true;
}

void KScanDir::setStringValue(const QString& name, const QString& value)
{
    auto* entry = const_cast<KScanDirDirectiveValue*>(doFindFirst(name));
    if (!entry || !checkDirective(name, value))
        return;
    entry->value = KScanDir_handleQuotes(name, value, s_metadata);
}

void KScanDir::setStringValue(const QString& section, const QString& key, const QString& value,
                              const QString& filename)
{
    if (!checkDirective(key, value))
        return;
    if (!sectionIsWritable(section)) {
        KLOG(_log, KDebug::KERROR) << "Refusing section name" << section
                                   << ": a section must not hold '[', ']', a line break or NUL";
        return;
    }
    Multimap_t& directives = _fileToDirectives[filename];
    const auto range = directives.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.section == section) {
            it->second.value = value;
            return;
        }
    }
    directives.insert(std::make_pair(key, KScanDirDirectiveValue{value, filename, section}));
}

bool KScanDir::addDirective(const QString& name, const QString& iniFile, const QString& value)
{
    return addDirective(name, KScanDirDirectiveValue{value, iniFile, QString()});
}

bool KScanDir::addDirective(const QString& key, const KScanDirDirectiveValue& value)
{
    const auto file = _fileToDirectives.find(value.filename);
    if (file == _fileToDirectives.end() || !checkDirective(key, value.value))
        return false;
    file->insert(std::make_pair(key, value));
    return true;
}

KScanDir::DirectiveMatchCode KScanDir::doFindDirective(Multimap_t& directives, const QString& key,
                                                       const QString& value, Multimap_t::iterator& chosen) const
{
    const auto range = directives.equal_range(key);
    if (range.first == range.second)
        return SD_DIRECTIVE_DOES_NOT_EXISTS;
    chosen = range.first;
    if (std::next(range.first) == range.second)
        return SD_DIRECTIVE_EXISTS;
    for (auto it = range.first; it != range.second; ++it) {
        if (compareStrings(it->second.value, value)) {
            chosen = it;
            return SD_DIRECTIVE_EXISTS;
        }
    }
    return SD_DIRECTIVE_EXISTS_DIFF_VALUE;
}

bool KScanDir::removeDirective(const QString& name, const QString& iniFile, const QString& value)
{
    const auto file = _fileToDirectives.find(iniFile);
    if (file == _fileToDirectives.end())
        return false;
    Multimap_t::iterator chosen;
    if (doFindDirective(*file, name, value, chosen) != SD_DIRECTIVE_EXISTS)
        return false;
    file->erase(chosen);
    return true;
}

bool KScanDir::setFileContent(const QString& filename, const KScanDirDirectiveValueExList_t& directives)
{
    const auto file = _fileToDirectives.find(filename);
    if (file == _fileToDirectives.end())
        return false;
    // All or nothing: one refused directive leaves the file's entries as they were.
    for (const KScanDirDirectiveValueEx& directive : directives) {
        if (!checkDirective(directive.key, directive.directive_data.value))
            return false;
    }
    file->clear();
    for (const KScanDirDirectiveValueEx& directive : directives)
        file->insert(std::make_pair(directive.key, directive.directive_data));
    return true;
}

void KScanDir::setExtensionsWriteSorter(IKScanDirValueSorter* sorter)
{
    // Handing in the sorter already held must not delete it under our feet.
    if (sorter && sorter == _sorter.data())
        return;
    _sorter.reset();
    if (sorter)
        _sorter.reset(sorter);
}

void KScanDir::flush()
{
    for (auto file = _fileToDirectives.cbegin(); file != _fileToDirectives.cend(); ++file)
        doWriteFile(file.key(), file.value());
}

void KScanDir::flushWithSections()
{
    for (auto file = _fileToDirectives.cbegin(); file != _fileToDirectives.cend(); ++file)
        doWriteFileWithSections(file.key(), file.value());
}

void KScanDir::doWriteExtensions(Multimap_t& directives, const QString& key, QByteArray& output)
{
    KScanDirDirectiveValueExVec_t values;
    const auto range = directives.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        values.append(KScanDirDirectiveValueEx{key, it->second});
    if (_sorter)
        _sorter->sort(values);
    for (const KScanDirDirectiveValueEx& value : qAsConst(values))
        output += directiveLine(key, QStringLiteral("="), value.directive_data.value);
    directives.erase(key);
}

void KScanDir::doWriteFile(const QString& path, Multimap_t directives)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KLOG(_log, KDebug::KERROR) << "Error while opening file" << path << "for read" << file.errorString();
        return;
    }
    const QByteArray content = file.readAll();
    file.close();

    // Lines that are not directives are copied byte for byte.
    QByteArray output;
    bool extensionWritten = false;
    bool kovoExtensionWritten = false;
    const QList<QByteArray> pieces = content.split('\n');
    for (const QByteArray& piece : pieces) {
        const QByteArray trimmed = piece.trimmed();
        QString key;
        QString value;
        if (isSectionHeader(trimmed) || !parseDirectiveLine(trimmed, key, value)) {
            output += piece + '\n';
        } else if (isExtensionKey(key)) {
            bool& written = key == EXTENSION_KEY ? extensionWritten : kovoExtensionWritten;
            if (!written)
                doWriteExtensions(directives, key, output);
            written = true;
        } else {
            Multimap_t::iterator chosen;
            if (doFindDirective(directives, key, value, chosen) != SD_DIRECTIVE_DOES_NOT_EXISTS) {
                // A directive that did not change keeps its text (spacing and
                // comment included), so writing back never changes what it means.
                if (chosen->second.value == value)
                    output += piece + '\n';
                else
                    output += directiveLine(key, QStringLiteral("="), chosen->second.value);
                directives.erase(chosen);
            }
        }
    }
    for (const auto& entry : directives)
        output += directiveLine(entry.first, QStringLiteral("="), entry.second.value);
    safeWriteFileContent(fileText(output), path, _log);
}

void KScanDir::doWriteFileWithSections(const QString& path, const Multimap_t& directives)
{
    QMap<QString, QList<const std::pair<const QString, KScanDirDirectiveValue>*>> sections;
    for (const auto& entry : directives)
        sections[entry.second.section].append(&entry);
    QByteArray output;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        if (!section.key().isEmpty())
            output += '[' + section.key().toUtf8() + "]\n";
        for (const auto* entry : section.value())
            output += directiveLine(entry->first, QStringLiteral(" = "),
                                    KScanDir_handleQuotes(entry->first, entry->second.value, s_metadata));
        output += '\n';
    }
    safeWriteFileContent(fileText(output), path, _log);
}

void KScanDir::backup()
{
    if (_fileToDirectives.isEmpty()) {
        KLOG(_log, KDebug::KDBG2) << "There are no files to backup... did you remember to call scan() ?";
        return;
    }
    for (auto file = _fileToDirectives.cbegin(); file != _fileToDirectives.cend(); ++file) {
        const QString path = file.key();
        const QString backupPath = QStringLiteral("%1.backup").arg(path);
        QFile old(backupPath);
        if (old.exists() && !old.remove()) {
            KLOG(_log, KDebug::KWARNING) << "Could not remove old backup file:" << backupPath << ","
                                         << old.errorString();
        }
        KLOG(_log, KDebug::KDBG2) << "Creating backup for file" << path;
        QFile source(path);
        if (!source.copy(backupPath)) {
            KLOG(_log, KDebug::KWARNING) << "KScanDir: Failed to backup file:" << path << source.errorString();
        }
    }
}

void KScanDir::updateDirectiveValue(const QString& filename, const QString& name, const QString& value,
                                    KDebug::StreamId log)
{
    KScanDir scanDir(log);
    scanDir.addFile(filename);
    scanDir.scan();
    scanDir.setStringValue(name, value);
    scanDir.flush();
}

void KScanDir::modifyDirective(KDebug::StreamId log, const QString& filename, const QString& directiveName,
                               const QString& newValue)
{
    updateDirectiveValue(filename, directiveName, newValue, log);
}
