/*
 * Collects a directory tree into a zip archive. packDir fixes the entry prefix and the canonical
 * root, then walk recurses through the tree, taking subdirectories before files and checking links
 * against that root. The first non-zero result ends the recursion and travels back to packDir's
 * caller. close comes last and reports whether the archive could be written.
 */
#include "KDToolArchive.h"

#include "KDToolMessage.h"
#include "ZipArchive.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

KDToolArchive::KDToolArchive(const QString& path)
    : _zip(new ZipArchive(path)), _path(path)
{
    _zip->open();
}

// Defined here, where ZipArchive is a complete type; unique_ptr cannot delete the type the header
// only forward-declares.
KDToolArchive::~KDToolArchive() = default;

QString KDToolArchive::entryName(const QString& prefix, const QString& name)
{
    const QString cleaned = QDir::cleanPath(prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name);
    if (cleaned == QLatin1String("."))
        return QString();
    // Cleaning comes first, so climbing parts end up at the front: prefix "a" with name "../../x"
    // becomes "../x" and yields an empty name, while "..x" is an ordinary name and passes.
    if (cleaned.startsWith(QLatin1Char('/')) || cleaned == QLatin1String("..")
        || cleaned.startsWith(QLatin1String("../")))
        return QString();
    return cleaned;
}

bool KDToolArchive::insideRoot(const QString& canonicalPath) const
{
    if (_root.isEmpty() || canonicalPath.isEmpty())
        return false;
    // The added slash keeps siblings out: with root /a/pkg, /a/pkg-old is not inside. A root of
    // "/" already ends in one.
    return canonicalPath == _root || canonicalPath.startsWith(_root.endsWith(QLatin1Char('/')) ? _root : _root + QLatin1Char('/'));
}

int KDToolArchive::packDir(const QString& srcDir, const QString& prefix)
{
    QString cleanPrefix;
    if (!prefix.isEmpty()) {
        cleanPrefix = entryName(QString(), prefix);
        const QString trimmed = QDir::cleanPath(prefix);
        // A prefix of "." also gives an empty name, but it means the archive root and is accepted;
        // "../x" is refused.
        if (cleanPrefix.isEmpty() && trimmed != QLatin1String(".")) {
            KDToolMessage() << "Refusing the entry name" << prefix << ": it leaves the package";
            return -1;
        }
    }
    _root = QFileInfo(srcDir).canonicalFilePath();
    QStringList enclosing;
    return walk(srcDir, cleanPrefix, enclosing);
}

int KDToolArchive::packFile(const QString& path, const QString& entryName)
{
    if (_zip->packFile(path, entryName) == 0)
        return 0;
    KDToolMessage() << "Error" << _zip->errorString() << "when packing" << path << "into" << entryName;
    // A failed add must not return 0, or walk would carry on as if the file were packed.
    const int error = _zip->getError();
    return error != 0 ? error : -1;
}

int KDToolArchive::walk(const QString& srcDir, const QString& prefix, QStringList& enclosing)
{
    if (!prefix.isEmpty())
        _zip->addDir(prefix);

    const QDir dir(srcDir);
    const QString here = QFileInfo(srcDir).canonicalFilePath();
    enclosing.append(here);

    const QStringList subdirs = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : subdirs) {
        const QString path = dir.filePath(name);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            if (!insideRoot(target)) {
                KDToolMessage() << "Skipping" << path << ": the link leads out of the package directory";
                continue;
            }
            // enclosing holds the canonical paths of the directories now being walked, so only
            // links that would recurse endlessly are skipped here. A link to a sibling directory
            // is followed, and its content is packed under both names.
            if (enclosing.contains(target)) {
                KDToolMessage() << "Skipping" << path << ": the link leads back into an enclosing directory";
                continue;
            }
        }
        const QString entry = entryName(prefix, name);
        const int result = walk(path, entry, enclosing);
        if (result != 0) {
            KDToolMessage() << "Error" << _zip->errorString() << "when packing directory" << srcDir << "into" << prefix;
            enclosing.removeLast();
            return result;
        }
    }

    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString& name : files) {
        const QString path = dir.filePath(name);
        const QFileInfo info(path);
        // isFile follows links, so a dangling link is dropped here without a message.
        if (!info.isFile())
            continue; // sockets, pipes and devices are no package content
        if (info.isSymLink() && !insideRoot(info.canonicalFilePath())) {
            KDToolMessage() << "Skipping" << path << ": the link leads out of the package directory";
            continue;
        }
        const int result = packFile(path, entryName(prefix, name));
        if (result != 0) {
            enclosing.removeLast();
            return result;
        }
    }
    enclosing.removeLast();
    return 0;
}

bool KDToolArchive::close()
{
    if (_zip->close() == 0)
        return true;
    KDToolMessage() << "Error" << _zip->errorString() << "when writing" << _path;
    return false;
}
