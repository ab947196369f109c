// A package tree as the package tool packs it (`pack`): the application's
// directory under its entry prefix and, when it lies elsewhere, the scripts
// directory under "scripts" (`packDir`, `walk`, `insideRoot`,
// `strictlyInside`). The tree is whatever the developer's checkout holds,
// links among it. The input's lines build it and name what is packed:
//   d <path>            a directory below the package root;
//   f <path> <text>     a file holding <text>;
//   l <path> <target>   a link to <target> ("@out" stands for a directory
//                       beside the package root that holds a secret);
//   a <dir> [<prefix>]  the application's directory and its entry prefix;
//   s <dir>             the scripts directory;
//   i <path> <dir>      two absolute paths compared as the tool compares them.
// Every entry name is relative and stays in the archive; every file packed
// holds the bytes of a file of the packed directories, never the secret; and
// a path lies strictly inside a directory exactly when, both cleaned, it is
// that directory with more components.
#include "Actions.h"
#include "KDToolArchive.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QByteArray Secret = "the secret beside the package";

void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
    std::abort();
}

/// Whether the harness may make `relative` below `root` without passing a link.
bool plainPathBelow(const QString& root, const QString& relative)
{
    const QString clean = QDir::cleanPath(relative);
    if (clean.isEmpty() || clean == QLatin1String(".") || clean.startsWith(QLatin1Char('/')) || clean == QLatin1String("..")
        || clean.startsWith(QLatin1String("../")) || clean.contains(QChar(0)))
        return false;
    QString at = root;
    const QStringList parts = clean.split(QLatin1Char('/'));
    for (int i = 0; i + 1 < parts.size(); ++i) {
        at += QLatin1Char('/') + parts.at(i);
        struct stat info;
        if (::lstat(QFile::encodeName(at).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
            return false;
    }
    return true;
}

/// The bytes of every file reachable in `dir` by links that stay inside it.
void contentsBelow(const QString& dir, QSet<QByteArray>& contents)
{
    const QString root = QFileInfo(dir).canonicalFilePath();
    if (root.isEmpty())
        return;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString canonical = QFileInfo(it.next()).canonicalFilePath();
        if (canonical == root || canonical.startsWith(root + QLatin1Char('/'))) {
            QFile file(canonical);
            if (file.open(QIODevice::ReadOnly))
                contents.insert(file.readAll());
        }
    }
}

/// The reference: both paths cleaned, `path` is `dir` with more components.
bool strictlyInsideByComponents(const QString& path, const QString& dir)
{
    const QString p = QDir::cleanPath(path);
    const QString d = QDir::cleanPath(dir);
    if (d == QLatin1String("/"))
        return p.size() > 1 && p.startsWith(QLatin1Char('/'));
    return p.startsWith(d + QLatin1Char('/')) && p.size() > d.size() + 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    static QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("package"));
    const QString outside = work.filePath(QStringLiteral("outside"));
    const QString archivePath = work.filePath(QStringLiteral("shop-1.0.kpk"));
    QDir(root).removeRecursively();
    QDir(outside).removeRecursively();
    QFile::remove(archivePath);
    QDir().mkpath(root);
    QDir().mkpath(outside);
    {
        QFile secret(outside + QStringLiteral("/secret.txt"));
        secret.open(QIODevice::WriteOnly);
        secret.write(Secret);
    }

    QString appDir;
    QString prefix;
    QString scriptsDir;
    int made = 0;
    int links = 0;
    for (const QByteArray& bytes : QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        if (line.size() < 3 || line.at(1) != QLatin1Char(' '))
            continue;
        const QString rest = line.mid(2);
        const int blank = rest.indexOf(QLatin1Char(' '));
        const QString first = blank < 0 ? rest : rest.left(blank);
        const QString second = blank < 0 ? QString() : rest.mid(blank + 1);
        switch (line.at(0).toLatin1()) {
        case 'a':
            appDir = first;
            prefix = second;
            continue;
        case 's':
            scriptsDir = first;
            continue;
        case 'i':
            // The tool compares absolute paths only.
            if (first.startsWith(QLatin1Char('/')) && second.startsWith(QLatin1Char('/'))
                && Actions::strictlyInside(first, second) != strictlyInsideByComponents(first, second))
                fail("strictly inside, or not", first + QStringLiteral(" in ") + second);
            continue;
        default:
            break;
        }
        if (++made > 32 || !plainPathBelow(root, first))
            continue;
        const QString path = root + QLatin1Char('/') + QDir::cleanPath(first);
        QDir().mkpath(QFileInfo(path).absolutePath());
        switch (line.at(0).toLatin1()) {
        case 'd':
            QDir().mkdir(path);
            break;
        case 'f': {
            if (second.toUtf8() == Secret)
                break;
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(second.toUtf8());
            break;
        }
        case 'l':
            // Few links: links inside the tree may copy a directory into
            // several places, and so double the archive with each one.
            if (++links <= 6)
                ::symlink(QFile::encodeName(QString(second).replace(QLatin1String("@out"), outside)).constData(),
                          QFile::encodeName(path).constData());
            break;
        default:
            break;
        }
    }

    // As the tool packs: the tree, then the scripts when they lie elsewhere.
    const QString tree = QDir(root).absoluteFilePath(appDir.isEmpty() ? QStringLiteral(".") : appDir);
    const QString scripts = scriptsDir.isEmpty() ? QString() : QDir(root).absoluteFilePath(scriptsDir);
    // Directories that lie outside the package root (by their names or by a
    // link) are the developer's own choice: not packed here.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const auto withinRoot = [&](const QString& dir) {
        const QString canonical = QFileInfo(dir).canonicalFilePath();
        return !canonical.isEmpty() && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
    };
    if (!withinRoot(tree) || (!scripts.isEmpty() && !withinRoot(scripts)))
        return 0;
    QSet<QByteArray> allowed;
    contentsBelow(tree, allowed);
    {
        KDToolArchive archive(archivePath);
        archive.packDir(tree, prefix);
        if (!scripts.isEmpty() && !Actions::strictlyInside(scripts, tree)) {
            archive.packDir(scripts, QStringLiteral("scripts"));
            contentsBelow(scripts, allowed);
        }
        archive.close();
    }

    int code = 0;
    zip_t* zip = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &code);
    if (!zip)
        return 0; // nothing was packed
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), 0));
        const QString clean = QDir::cleanPath(name);
        if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || clean == QLatin1String("..")
            || clean.startsWith(QLatin1String("../")) || name.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            fail("an entry name leaves the archive", name);
        if (name.endsWith(QLatin1Char('/')))
            continue;
        QByteArray bytes;
        if (zip_file_t* entry = zip_fopen_index(zip, zip_uint64_t(i), 0)) {
            char buffer[4096];
            zip_int64_t n;
            while ((n = zip_fread(entry, buffer, sizeof buffer)) > 0)
                bytes.append(buffer, int(n));
            zip_fclose(entry);
        }
        if (bytes == Secret)
            fail("the secret beside the package was packed", name);
        if (!allowed.contains(bytes))
            fail("a packed file holds bytes of no file of the packed directories", name);
    }
    zip_discard(zip);
    return 0;
}
