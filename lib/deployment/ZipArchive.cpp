#include "ZipArchive.h"

#include "KDCommon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/statvfs.h>

namespace
{
// Entries are streamed through a buffer of this size, never read whole.
const int kCopyBufferSize = 1024;

const quint64 kMaxBytes = std::numeric_limits<quint64>::max();

/// The free bytes and the block size of the file system a path is on, or
/// will be on once made (its nearest existing parent is asked); false when
/// none can be asked.
bool freeSpace(QString path, quint64& freeBytes, quint64& block)
{
    for (;;) {
        struct statvfs info;
        if (::statvfs(QFile::encodeName(path).constData(), &info) == 0) {
            block = info.f_frsize ? quint64(info.f_frsize) : 4096;
            freeBytes = quint64(info.f_bavail) > kMaxBytes / block ? kMaxBytes : quint64(info.f_bavail) * block;
            return true;
        }
        const QString parent = QFileInfo(path).path();
        if (parent == path || parent.isEmpty())
            return false;
        path = parent;
    }
}

/// The bytes a file of that size takes on disk, in whole blocks.
quint64 onDisk(quint64 size, quint64 block)
{
    const quint64 blocks = size / block + (size % block ? 1 : 0);
    return blocks > kMaxBytes / block ? kMaxBytes : blocks * block;
}

quint64 megabytes(quint64 bytes)
{
    return bytes / 1048576 + (bytes % 1048576 ? 1 : 0);
}

QString libzipText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

/// Creates a directory with every missing parent; the system's text on failure.
bool makePath(const QString& path, QString* errorText)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (!error)
        return true;
    *errorText = QString::fromLocal8Bit(error.message().c_str());
    return false;
}

QChar folded(QChar c)
{
    return c.toCaseFolded();
}

/// One bracketed list at `pattern[p]` ("[abc]", "[a-z]", "[!x]" or "[^x]");
/// false when the list is not closed, so that "[" is taken literally.
bool matchList(const QString& pattern, int p, QChar c, bool* matched, int* next)
{
    int i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == QLatin1Char('!') || pattern[i] == QLatin1Char('^'))) {
        negate = true;
        ++i;
    }
    const int first = i;
    const QChar lower = c.toLower();
    const QChar upper = c.toUpper();
    bool hit = false;
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == QLatin1Char(']') && i > first) {
            *matched = hit != negate;
            *next = i + 1;
            return true;
        }
        QChar low = pattern[i];
        QChar high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == QLatin1Char('-') && pattern[i + 2] != QLatin1Char(']')) {
            high = pattern[i + 2];
            i += 2;
        }
        for (QChar candidate : {c, lower, upper})
            hit = hit || (candidate >= low && candidate <= high);
    }
    return false;
}

/// The whole text against one wildcard pattern: "*" any run (also of "/"),
/// "?" one character, a bracketed list one of its characters; letter case
/// ignored. Backtracks to the last "*" only, so the time stays polynomial.
bool wildcardMatch(const QString& pattern, const QString& text)
{
    int p = 0;
    int t = 0;
    int starP = -1;
    int starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const QChar c = pattern[p];
            if (c == QLatin1Char('*')) {
                starP = p++;
                starT = t;
                continue;
            }
            bool matched = false;
            int next = p + 1;
            if (c == QLatin1Char('?'))
                matched = true;
            else if (c != QLatin1Char('[') || !matchList(pattern, p, text[t], &matched, &next))
                matched = folded(c) == folded(text[t]);
            if (matched) {
                p = next;
                ++t;
                continue;
            }
        }
        if (starP < 0)
            return false;
        p = starP + 1;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}
} // namespace

ZipArchive::ZipArchive(const QString& fileName) : _fileName(fileName)
{
    open();
}

ZipArchive::ZipArchive(int fd) : _fd(fd)
{
    open();
}

ZipArchive::~ZipArchive()
{
    close();
}

int ZipArchive::open()
{
    if (_archive)
        return 0;
    int code = 0;
    if (!_fileName.isEmpty()) {
        const QByteArray path = QFile::encodeName(_fileName);
        _archive = zip_open(path.constData(), ZIP_CREATE, &code);
        // The library takes a file of length 0 for no archive; it is an
        // empty one, and truncating it loses nothing.
        if (!_archive && code == ZIP_ER_NOZIP && QFileInfo(_fileName).isFile() && QFileInfo(_fileName).size() == 0)
            _archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    } else {
        _archive = zip_fdopen(_fd, 0, &code);
    }
    if (!_archive) {
        kDebugError(KD_LOG) << "ZipArchive::open:error" << code;
        // Kept so that a caller can say why, e.g. for bytes that are no archive.
        _errorText = libzipText(code);
        return code;
    }
    return 0;
}

int ZipArchive::addSource(zip_source* source, const QString& entryName)
{
    if (!source)
        return -1;
    if (zip_add(_archive, entryName.toLocal8Bit().constData(), source) < 0) {
        zip_source_free(source);
        return -1;
    }
    return 0;
}

int ZipArchive::packFile(const QString& sourcePath, const QString& entryName)
{
    if (!_archive)
        return -1;
    return addSource(zip_source_file(_archive, QFile::encodeName(sourcePath).constData(), 0, -1), entryName);
}

int ZipArchive::packFileContents(const QByteArray& bytes, const QString& entryName)
{
    if (!_archive)
        return -1;
    return addSource(zip_source_buffer(_archive, bytes.constData(), zip_uint64_t(bytes.size()), 0), entryName);
}

void ZipArchive::addDir(const QString& entryName)
{
    if (_archive)
        zip_add_dir(_archive, entryName.toLocal8Bit().constData());
}

int ZipArchive::packDir(const QString& directory)
{
    const QString root = QDir(directory).absolutePath();
    QStringList work{root};
    const int cut = root.size() + 1;
    while (!work.isEmpty()) {
        const QString path = work.takeFirst();
        const QString entryName = path.mid(cut);
        const QFileInfo info(path);
        // A link below the tree is never walked: one that leads back up
        // would make the walk endless.
        if (!entryName.isEmpty() && info.isSymLink() && info.isDir()) {
            kDebugWarning(KD_LOG) << "ZipArchive::packDir: not following the link to a directory" << path;
            continue;
        }
        if (info.isDir()) {
            if (!entryName.isEmpty())
                addDir(entryName);
            const QStringList names = QDir(path).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
            for (const QString& name : names)
                work.append(path + QLatin1Char('/') + name);
            continue;
        }
        // The archive reads its sources when it is written: a pipe would
        // block that, and a dangling link would fail the whole archive.
        if (!info.isFile()) {
            kDebugWarning(KD_LOG) << "ZipArchive::packDir: not a regular file, not packed:" << path;
            continue;
        }
        packFile(path, entryName);
    }
    return 0;
}

bool ZipArchive::nameMatches(const QString& name, const QString& filter)
{
    const QChar separator = filter.contains(QLatin1Char(';')) ? QLatin1Char(';') : QLatin1Char(' ');
    const QStringList pieces = filter.split(separator);
    for (const QString& piece : pieces) {
        if (wildcardMatch(piece.trimmed(), name))
            return true;
    }
    return false;
}

bool ZipArchive::entryMatches(const QString& name, const QString& filter)
{
    QString current = name;
    for (;;) {
        if (nameMatches(current, filter))
            return true;
        // The directory part; a name without one ends at ".", one that
        // begins at the root ends there.
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return false;
        current.truncate(slash);
    }
}

bool ZipArchive::copyEntry(zip_file* entry, QFile& file, const QString& target, const QString& name, quint64 declared)
{
    char buffer[kCopyBufferSize];
    quint64 written = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            // A damaged entry must not pass as a complete file.
            _errorText = QStringLiteral("Unable to read entry %1: %2")
                             .arg(name, QString::fromLocal8Bit(zip_file_strerror(entry)));
            kDebugError(KD_LOG) << "ZipArchive:" << _errorText;
            return false;
        }
        // The library reads on past the size in the directory: that size is
        // what the room was checked against, so it is the limit.
        if (quint64(got) > declared - written) {
            _errorText = QStringLiteral("Entry %1 holds more than the %2 bytes it declares")
                             .arg(name, QString::number(declared));
            kDebugError(KD_LOG) << "ZipArchive:" << _errorText;
            return false;
        }
        written += quint64(got);
        if (file.write(buffer, got) != got) {
            _errorText = QStringLiteral("Unable to write %1: %2").arg(target, file.errorString());
            kDebugError(KD_LOG) << "ZipArchive: Unable to write" << target << "data." << file.errorString();
            return false;
        }
    }
    // Buffered bytes that do not reach the disk are a short write too.
    if (!file.flush()) {
        _errorText = QStringLiteral("Unable to write %1: %2").arg(target, file.errorString());
        kDebugError(KD_LOG) << "ZipArchive: Unable to write" << target << "data." << file.errorString();
        return false;
    }
    return true;
}

int ZipArchive::extract(const QString& targetDirectory, const QString& nameFilter)
{
    const zip_int64_t count = _archive ? zip_get_num_files(_archive) : -1;
    kDebug3(KD_LOG) << "There are" << qint64(count) << "entries in the archive";
    if (count == 0) {
        _errorText = QStringLiteral("No files found in the archive");
        kDebugWarning(KD_LOG) << _errorText;
        return 0;
    }
    if (count < 0)
        return 0;

    const QString base = QDir::cleanPath(QDir(targetDirectory).absolutePath());
    const QString inside = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!hasRoomFor(base, nameFilter, count))
        return 0;
    bool failed = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(_archive, zip_uint64_t(i), 0);
        if (!rawName) {
            _errorText = QString::fromLocal8Bit(zip_strerror(_archive));
            kDebugError(KD_LOG) << "ZipArchive: Unable to read the name of entry" << qint64(i) << ":" << _errorText;
            failed = true;
            continue;
        }
        const QString name = QString::fromUtf8(rawName);
        if (!nameFilter.isEmpty() && !entryMatches(name, nameFilter))
            continue;

        const QString target = QDir::cleanPath(base + QLatin1Char('/') + name);
        if (name.startsWith(QLatin1Char('/')) || (target != base && !target.startsWith(inside))) {
            _errorText = QStringLiteral("Entry %1 lies outside the target directory").arg(name);
            kDebugError(KD_LOG) << "ZipArchive: refusing entry" << name << "outside the target directory" << base;
            failed = true;
            continue;
        }

        QString systemError;
        if (name.endsWith(QLatin1Char('/'))) {
            if (!makePath(target, &systemError)) {
                kDebugError(KD_LOG) << "Cannot create" << target << ":" << systemError;
                _errorText = systemError;
            }
            continue;
        }

        const QString parent = QFileInfo(target).path();
        if (!QFileInfo(parent).isDir() && !makePath(parent, &systemError)) {
            kDebugError(KD_LOG) << "Cannot create" << parent << ":" << systemError;
            _errorText = systemError;
        }
        const QFileInfo existing(target);
        if (existing.exists() || existing.isSymLink())
            QFile::remove(target);
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly)) {
            _errorText = QStringLiteral("Unable to open %1 for write. %2").arg(target, file.errorString());
            kDebugError(KD_LOG) << "ZipArchive: Unable to open" << target << "for write." << file.errorString();
            return 0;
        }
        zip_file_t* entry = zip_fopen_index(_archive, zip_uint64_t(i), 0);
        if (!entry) {
            // An entry that cannot be read would leave an empty file behind
            // a result that says all went well.
            _errorText = QStringLiteral("Unable to open entry %1: %2")
                             .arg(name, QString::fromLocal8Bit(zip_strerror(_archive)));
            kDebugWarning(KD_LOG) << "ZipArchive: Unable to open entry" << qint64(i) << "in the archive:"
                                  << QString::fromLocal8Bit(zip_strerror(_archive));
            failed = true;
            continue;
        }
        quint64 declared = kMaxBytes;
        declaredSize(i, declared);
        if (!copyEntry(entry, file, target, name, declared))
            failed = true;
        zip_fclose(entry);
        file.close();
    }
    return failed ? 0 : int(count);
}

bool ZipArchive::declaredSize(qint64 index, quint64& size) const
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(_archive, zip_uint64_t(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return false;
    size = quint64(stat.size);
    return true;
}

bool ZipArchive::hasRoomFor(const QString& base, const QString& nameFilter, qint64 count)
{
    quint64 freeBytes = 0;
    quint64 block = 0;
    if (!freeSpace(base, freeBytes, block))
        return true;
    quint64 needed = 0;
    for (qint64 i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(_archive, zip_uint64_t(i), 0);
        if (!rawName || (!nameFilter.isEmpty() && !entryMatches(QString::fromUtf8(rawName), nameFilter)))
            continue;
        quint64 declared = 0;
        declaredSize(i, declared);
        // A directory, or an empty file, takes a block of its own.
        const quint64 size = onDisk(std::max<quint64>(declared, 1), block);
        needed = needed > kMaxBytes - size ? kMaxBytes : needed + size;
    }
    if (needed <= freeBytes)
        return true;
    _errorText = QStringLiteral("Not enough free space to unpack the archive: its entries need %1 MB, %2 MB are free in %3")
                     .arg(megabytes(needed))
                     .arg(freeBytes / 1048576)
                     .arg(base);
    kDebugError(KD_LOG) << "ZipArchive:" << _errorText;
    return false;
}

int ZipArchive::close()
{
    if (!_archive)
        return 0;
    const int result = zip_close(_archive);
    if (result != 0) {
        _errorText = QString::fromLocal8Bit(zip_strerror(_archive));
        kDebugError(KD_LOG) << "Error closing archive:" << _errorText;
        // A handle that could not be written is still the caller's to free.
        zip_discard(_archive);
    }
    _archive = nullptr;
    return result;
}

int ZipArchive::getError()
{
    if (!_archive)
        return -1;
    int zipError = 0;
    int systemError = 0;
    zip_error_get(_archive, &zipError, &systemError);
    return zipError;
}

void ZipArchive::clearError()
{
    if (_archive)
        zip_error_clear(_archive);
}

QString ZipArchive::errorString() const
{
    return _archive ? QString::fromLocal8Bit(zip_strerror(_archive)) : _errorText;
}
