#ifndef ZIPARCHIVE_H
#define ZIPARCHIVE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QFile;
struct zip;
struct zip_file;
struct zip_source;

/// One zip archive: opened (or created) on construction, filled from files,
/// buffers, directory entries and whole trees, written when closed, and
/// extracted into a directory, optionally only the entries that match a
/// name filter. Entries that would land outside the target are refused.
///
/// Nothing is written before close(): the library reads the sources then, so
/// a packed file must still exist and packed bytes must stay unchanged until
/// the archive is closed.
class ZipArchive
{
public:
    /// Opens the archive at the path; a missing file gives a new, empty one.
    explicit ZipArchive(const QString& fileName);
    /// Opens the archive on a descriptor, which the archive then owns.
    explicit ZipArchive(int fd);
    ~ZipArchive();

    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    /// 0, or the library's error code.
    int open();
    /// 0, or -1 when no archive is open or the file cannot be added.
    int packFile(const QString& sourcePath, const QString& entryName);
    /// As packFile, over bytes that are not copied.
    int packFileContents(const QByteArray& bytes, const QString& entryName);
    void addDir(const QString& entryName);
    /// Adds the tree below an absolute, clean directory path, breadth-first;
    /// symbolic links to directories are not followed. Returns 0.
    int packDir(const QString& directory);
    /// The number of entries, or 0 when one of them failed or there is none.
    /// Nothing is written when the sizes the entries declare do not fit in
    /// the free space of the target's file system, and an entry that holds
    /// more than it declares fails.
    int extract(const QString& targetDirectory, const QString& nameFilter);
    /// 0, or -1 when the archive could not be written.
    int close();

    /// The library's error code of the open archive; -1 when none is open.
    int getError();
    void clearError();
    /// The library's text while an archive is open, else the last own error.
    QString errorString() const;

    /// Whether a name matches a filter: pieces split at ";" (or, without one,
    /// at blanks), each a wildcard pattern ("*" also spans "/") matched
    /// against the whole name, ignoring letter case.
    static bool nameMatches(const QString& name, const QString& filter);

private:
    /// Adds a source under the name, freeing it when that fails; -1 then.
    int addSource(zip_source* source, const QString& entryName);
    /// Whether the entry name, or one of its directory parts, matches.
    static bool entryMatches(const QString& name, const QString& filter);
    /// Copies the open entry into the open file; false when either failed or
    /// the entry holds more than its `declared` size.
    bool copyEntry(zip_file* entry, QFile& file, const QString& target, const QString& name, quint64 declared);
    /// The uncompressed size the archive's directory gives the entry; false when unknown.
    bool declaredSize(qint64 index, quint64& size) const;
    /// Whether the entries that the filter picks fit, by their declared
    /// sizes in whole blocks, in the free space at `base`; false with the
    /// error text when they do not.
    bool hasRoomFor(const QString& base, const QString& nameFilter, qint64 count);

    zip* _archive = nullptr;
    QString _fileName;
    int _fd = 0;
    QString _errorText;
};

#endif // ZIPARCHIVE_H
