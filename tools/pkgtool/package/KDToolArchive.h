#ifndef KDTOOLARCHIVE_H
#define KDTOOLARCHIVE_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class ZipArchive;

/// Puts directory trees into a package archive. The archive is written when
/// it is closed (or when this object dies).
///
/// Entry names are cleaned and never absolute nor leaving the archive root;
/// symbolic links are followed only where they lead to a place inside the
/// tree being packed, and a link back to an enclosing directory is skipped.
class KDToolArchive
{
public:
    explicit KDToolArchive(const QString& path);
    ~KDToolArchive();

    const QString& path() const { return _path; }
    ZipArchive& zip() { return *_zip; }

    /// 0 when the whole tree was added, else the error of the first entry
    /// that could not be added.
    int packDir(const QString& srcDir, const QString& prefix);
    /// Adds one file; 0, or the archive's error (-1 when it reports none).
    int packFile(const QString& path, const QString& entryName);
    /// Writes the archive; false (with a diagnostic) when that failed.
    bool close();

    /// The cleaned entry name of `name` under `prefix`; empty when the
    /// result would be absolute or leave the archive root.
    static QString entryName(const QString& prefix, const QString& name);

private:
    int walk(const QString& srcDir, const QString& prefix, QStringList& enclosing);
    bool insideRoot(const QString& canonicalPath) const;

    std::unique_ptr<ZipArchive> _zip;
    QString _path;
    QString _root; // canonical path of the tree being packed
};

#endif // KDTOOLARCHIVE_H
