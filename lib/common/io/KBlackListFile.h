#ifndef KBLACKLISTFILE_H
#define KBLACKLISTFILE_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// A plain-text list file: one entry per line; blank lines and lines starting
/// with "#" or ";" are skipped.
class KBlackListFile
{
public:
    explicit KBlackListFile(const QString& filename);
    virtual ~KBlackListFile();

    /// Appends the file's entries to those already held; false with the
    /// file's error text when it cannot be read.
    bool load(QString& error);

    const QString& getFilename() const { return _filename; }
    const QStringList& getLines() const { return _lines; }
    void setLines(const QStringList& lines) { _lines = lines; }

private:
    QString _filename;
    QStringList _lines;
};

#endif // KBLACKLISTFILE_H
