#ifndef KPHPINIPARSER_H
#define KPHPINIPARSER_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KPhpIniParserHandler;
class QTextStream;

/// Reads files in php.ini syntax into an in-memory table of directive values.
/// It never writes a file: values set or added here live in memory only.
/// Keys of all sections share one table and compare case-sensitively.
class KPhpIniParser
{
public:
    typedef QPair<QString, QString> Entry;

    /// Only keys beginning with one of the prefixes are stored; a list holding
    /// one empty text accepts every key, an empty list none. The handler is
    /// not owned.
    explicit KPhpIniParser(const QStringList& prefixList, KPhpIniParserHandler* handler = nullptr);
    ~KPhpIniParser();

    /// Reads one regular file (symbolic links followed) and remembers its path.
    void addFile(const QString& path);
    /// Reads every "*.ini" file anywhere under the directory tree.
    void addDirectory(const QString& path);

    /// Reads one file; a non-empty filter keeps only entries of that key.
    void read(const QString& path, const QString& filter);
    void read(QTextStream& stream, const QString& filter);

    /// Every value of the key in the order read; empty when absent.
    QStringList values(const QString& key) const;
    /// The last value of the key; empty when absent.
    QString value(const QString& key) const;
    /// 0 when the value is empty, else the value as a 64-bit decimal integer.
    qint64 longValue(const QString& key) const;
    QList<qint64> longValues(const QString& key) const;
    static qint64 toLongValue(const QString& value, const QString& key);

    /// The key gets exactly this one value and keeps its first position.
    void setString(const QString& key, const QString& value);
    /// Appends one more value to the key.
    void addString(const QString& key, const QString& value);
    void setLong(const QString& key, qint64 value);
    void addLong(const QString& key, qint64 value);

    bool contains(const QString& key) const;
    /// The line of the file read that gave the key its last value; 0 when
    /// that value was set in memory or the key is absent.
    int lineOf(const QString& key) const { return _lastLines.value(key); }
    /// One (key, value) pair per stored occurrence, in declaration order.
    QList<Entry> entriesByDeclarationOrder() const;
    /// Every file and directory added, in the order added.
    QStringList path() const;

    /// A line read that gives no value: no "=" after a name, a value whose
    /// double quote is not closed, or a section heading (kept for the
    /// files in which a section has no meaning).
    struct SkippedLine
    {
        enum Kind { NoEquals, UnclosedQuote, Section };
        Kind kind;
        int line;
        QString text;
    };
    /// The lines of the files read that gave no value, in the order read.
    QList<SkippedLine> skippedLines() const { return _skippedLines; }

private:
    KPhpIniParser(const KPhpIniParser&) = delete;
    KPhpIniParser& operator=(const KPhpIniParser&) = delete;

    bool acceptsKey(const QString& key, const QString& filter) const;
    static void reportLine(const QString& line, bool missingQuote);

    QHash<QString, QStringList> _directives;
    QList<QPair<QString, quint32>> _keysOrdered;
    QHash<QString, int> _lastLines;
    QList<SkippedLine> _skippedLines;
    QStringList _prefix_list;
    QStringList _path;
    KPhpIniParserHandler* _handler;
};

#endif // KPHPINIPARSER_H
