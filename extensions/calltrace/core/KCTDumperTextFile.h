#ifndef KCTDUMPERTEXTFILE_H
#define KCTDUMPERTEXTFILE_H

#include <QtCore/QString>

#include <memory>

class QFile;
class QSqlDatabase;
class QTextStream;

/// Renders a trace database as an indented text file: the call tree from the
/// root down, one line per node (two blanks per level), then the function
/// table. The text is collected in memory and written in one piece.
class KCTDumperTextFile
{
public:
    /// Opens (truncates) the output file; throws KException
    /// "Failed to open output file: <path>. <reason>" when it cannot.
    explicit KCTDumperTextFile(const QString& outputFile);
    virtual ~KCTDumperTextFile();
    KCTDumperTextFile(const KCTDumperTextFile&) = delete;
    KCTDumperTextFile& operator=(const KCTDumperTextFile&) = delete;

    /// Renders the trace database at `dbPath` into the output file. Throws
    /// KException when the database cannot be opened or read, or the output
    /// cannot be written; the output file is then left empty.
    void dump(const QString& dbPath) const;
    void dumpNode(qint64 id, const QSqlDatabase& db, int depth) const;
    void dumpFunctionTable(const QSqlDatabase& db) const;
    void addIndent(int depth, QTextStream& out) const;

private:
    void render(const QSqlDatabase& db) const;

    QString _outputFile;
    std::unique_ptr<QFile> _fp;
    std::unique_ptr<QTextStream> _stream;
    std::unique_ptr<QString> _buffer;
};

#endif // KCTDUMPERTEXTFILE_H
