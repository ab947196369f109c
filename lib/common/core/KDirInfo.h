#ifndef KDIRINFO_H
#define KDIRINFO_H

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

/// A directory tree to measure with `KGlobals::dirInfo`: the root and an optional
/// exclusion pattern go in, disk usage and file counts come out.
class KDirInfo
{
public:
    explicit KDirInfo(const QString& path);
    /// `excludePattern` is a regular expression matched against a file's whole
    /// path; an empty pattern excludes nothing.
    KDirInfo(const QString& path, const QString& excludePattern);

    bool hasExcludePattern() const { return _hasExcludePattern; }
    bool excludeFile(const QString& path) const;

    const QString& getPath() const { return _path; }
    qlonglong getSize() const { return _size; }
    qlonglong getFilesCount() const { return _filesCount; }
    qlonglong getExcludedFilesCount() const { return _excludedFilesCount; }
    qlonglong getExcludedFilesSize() const { return _excludedFilesSize; }

    void setPath(const QString& path) { _path = path; }
    void setSize(qlonglong size) { _size = size; }
    void setFilesCount(qlonglong count) { _filesCount = count; }
    void setExcludedFilesCount(qlonglong count) { _excludedFilesCount = count; }
    void setExcludedFilesSize(qlonglong size) { _excludedFilesSize = size; }

private:
    QString _path;
    qlonglong _size = 0;
    qlonglong _filesCount = 0;
    qlonglong _excludedFilesSize = 0;
    qlonglong _excludedFilesCount = 0;
    bool _hasExcludePattern = false;
    QRegularExpression _excludeRegex;
};

#endif // KDIRINFO_H
