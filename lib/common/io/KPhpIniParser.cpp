#include "KPhpIniParser.h"
#include "KPhpIniParserHandler.h"

#include <KDebug.h>
#include <KException.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>

#include <dirent.h>

KPhpIniParser::KPhpIniParser(const QStringList& prefixList, KPhpIniParserHandler* handler)
    : _prefix_list(prefixList), _handler(handler)
{
}

KPhpIniParser::~KPhpIniParser() = default;

void KPhpIniParser::addFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        throw KException(QStringLiteral("Error: \"%1\" is not a regular file").arg(path), __FILE__, __LINE__);
    read(path, QString());
    _path.append(path);
}

void KPhpIniParser::addDirectory(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir())
        throw KException(QStringLiteral("Error: \"%1\" is not a directory").arg(path), __FILE__, __LINE__);

    // Breadth first; the directory-entry type decides what is walked into.
    QStringList queue(path);
    QList<QPair<QString, QString>> collected; // (directory, file name)
    while (!queue.isEmpty()) {
        const QString dirPath = queue.takeFirst();
        DIR* dir = opendir(QFile::encodeName(dirPath).constData());
        if (!dir)
            continue;
        while (struct dirent* entry = readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            if (entry->d_type == DT_DIR)
                queue.append(dirPath + QLatin1Char('/') + name);
            else if (name.endsWith(QLatin1String(".ini")))
                collected.append(qMakePair(dirPath, name));
        }
        closedir(dir);
    }

    for (const auto& file : collected)
        read(file.first + QLatin1Char('/') + file.second, QString());
    _path.append(path);
}

void KPhpIniParser::read(const QString& path, const QString& filter)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw KException(QStringLiteral("Error: can't open \"%1\" for parsing").arg(path), __FILE__, __LINE__);
    QTextStream stream(&file);
    read(stream, filter);
}

void KPhpIniParser::reportLine(const QString& line, bool missingQuote)
{
    KLOG(KDebug::STDERR, KDebug::KNOTICE)
        << "KPhpIniParser: couldn't parse '" << line << (missingQuote ? "'. missing closing quote." : "'");
}

bool KPhpIniParser::acceptsKey(const QString& key, const QString& filter) const
{
    if (!filter.isEmpty() && key != filter)
        return false;
    for (const QString& prefix : _prefix_list) {
        if (key.startsWith(prefix))
            return true;
    }
    return false;
}

void KPhpIniParser::read(QTextStream& stream, const QString& filter)
{
    QString text = stream.readAll();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString trimmedFilter = filter.trimmed();

    const QVector<QStringRef> lines = text.splitRef(QLatin1Char('\n'));
    int lineNumber = 0;
    for (const QStringRef& rawLine : lines) {
        ++lineNumber;
        const QString line = rawLine.trimmed().toString();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            _skippedLines.append({SkippedLine::Section, lineNumber, line});
            continue;
        }
        if (line.startsWith(QLatin1Char(';')))
            continue;

        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            reportLine(line, false);
            _skippedLines.append({SkippedLine::NoEquals, lineNumber, line});
            continue;
        }
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();

        int comment;
        if (value.startsWith(QLatin1Char('"'))) {
            const int closing = value.indexOf(QLatin1Char('"'), 1);
            if (closing < 0) {
                reportLine(line, true);
                _skippedLines.append({SkippedLine::UnclosedQuote, lineNumber, line});
                continue;
            }
            comment = value.indexOf(QLatin1Char(';'), closing + 1);
        } else {
            comment = value.indexOf(QLatin1Char(';'));
        }
        // A ";" right at the start of an unquoted value is part of the value.
        if (comment > 0) {
            value.truncate(comment);
            while (!value.isEmpty() && value.at(value.size() - 1).isSpace())
                value.chop(1);
        }
        if (value.startsWith(QLatin1Char('"'))) {
            if (value.size() < 2 || !value.endsWith(QLatin1Char('"'))) {
                reportLine(line, true);
                _skippedLines.append({SkippedLine::UnclosedQuote, lineNumber, line});
                continue;
            }
            value = value.mid(1, value.size() - 2);
        }

        if (!acceptsKey(key, trimmedFilter))
            continue;
        if (_handler && !_handler->newDirectiveHandler(key, value))
            continue;
        addString(key, value);
        _lastLines.insert(key, lineNumber);
    }
}

QStringList KPhpIniParser::values(const QString& key) const
{
    return _directives.value(key);
}

QString KPhpIniParser::value(const QString& key) const
{
    const auto it = _directives.constFind(key);
    if (it == _directives.constEnd() || it->isEmpty())
        return QString();
    return it->last();
}

qint64 KPhpIniParser::longValue(const QString& key) const
{
    const QString text = value(key);
    if (text.isEmpty())
        return 0;
    return toLongValue(text, key);
}

QList<qint64> KPhpIniParser::longValues(const QString& key) const
{
    QList<qint64> result;
    for (const QString& text : _directives.value(key))
        result.append(toLongValue(text, key));
    return result;
}

qint64 KPhpIniParser::toLongValue(const QString& value, const QString& key)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok, 10);
    if (!ok)
        throw KException(QStringLiteral("can't convert value %1 to long (the key is %2)").arg(value, key), __FILE__,
                         __LINE__);
    return number;
}

void KPhpIniParser::setString(const QString& key, const QString& value)
{
    _lastLines.remove(key);
    auto it = _directives.find(key);
    if (it == _directives.end()) {
        _keysOrdered.append(qMakePair(key, quint32(0)));
        _directives.insert(key, QStringList(value));
        return;
    }
    // The key keeps its first declaration position; later ones go.
    bool first = true;
    for (auto pos = _keysOrdered.begin(); pos != _keysOrdered.end();) {
        if (pos->first != key) {
            ++pos;
        } else if (first) {
            first = false;
            ++pos;
        } else {
            pos = _keysOrdered.erase(pos);
        }
    }
    *it = QStringList(value);
}

void KPhpIniParser::addString(const QString& key, const QString& value)
{
    _lastLines.remove(key);
    auto it = _directives.find(key);
    if (it == _directives.end()) {
        setString(key, value);
        return;
    }
    it->append(value);
    _keysOrdered.append(qMakePair(key, quint32(it->size() - 1)));
}

void KPhpIniParser::setLong(const QString& key, qint64 value)
{
    setString(key, QString::number(value));
}

void KPhpIniParser::addLong(const QString& key, qint64 value)
{
    addString(key, QString::number(value));
}

bool KPhpIniParser::contains(const QString& key) const
{
    return _directives.contains(key);
}

QList<KPhpIniParser::Entry> KPhpIniParser::entriesByDeclarationOrder() const
{
    QList<Entry> result;
    result.reserve(_keysOrdered.size());
    for (const auto& pair : _keysOrdered)
        result.append(qMakePair(pair.first, _directives.value(pair.first).value(int(pair.second))));
    return result;
}

QStringList KPhpIniParser::path() const
{
    return _path;
}
