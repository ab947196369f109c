// An application's persistent resources as apd moves them from the old
// version's tree into the new one on an upgrade: the paths come from the
// package descriptor, and both trees were written by the application itself
// (links to anywhere among their entries). The input's lines build the trees
// and name the resources:
//   o<kind> <path> [<text>]   an entry of the old tree, n<kind> of the new one;
//   r <path>                  a persistent resource.
// <kind> is d (directory), f (file, holding <text>) or l (link to <text>,
// where "@out", "@old" and "@new" stand for the absolute directories).
// Whatever they say, nothing outside the two trees is created, changed,
// moved or deleted.
#include "KDCommon.h"
#include "KDDeploymentManager.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// Every entry below `dir` (links not followed): its relative path, its
/// type, and its bytes or link target.
QStringList snapshot(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString entry = path.mid(dir.size()) + QStringLiteral(" %1").arg(info.st_mode, 0, 8);
        if (S_ISLNK(info.st_mode)) {
            entry += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        } else if (S_ISREG(info.st_mode)) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            entry += QStringLiteral(" ") + QString::fromLatin1(file.readAll().toHex());
        }
        entries << entry;
    }
    entries.sort();
    return entries;
}

/// Whether `relative` names a place below `root` that the harness may make
/// without passing through a link (the trees' own links are the product's).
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

void fail(const char* what, const QStringList& before, const QStringList& after)
{
    std::fprintf(stderr, "%s\nbefore:\n%s\nafter:\n%s\n", what, qPrintable(before.join(QLatin1Char('\n'))),
                 qPrintable(after.join(QLatin1Char('\n'))));
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    KD_LOG = KDebug::DEVNULL;
    static QTemporaryDir work;
    const QString old = work.filePath(QStringLiteral("app/1.0"));
    const QString fresh = work.filePath(QStringLiteral("app/2.0"));
    const QString outside = work.filePath(QStringLiteral("outside"));
    for (const QString& dir : {work.filePath(QStringLiteral("app")), outside})
        QDir(dir).removeRecursively();
    QDir().mkpath(old);
    QDir().mkpath(fresh);
    QDir().mkpath(outside + QStringLiteral("/data"));
    {
        QFile secret(outside + QStringLiteral("/data/secret.txt"));
        secret.open(QIODevice::WriteOnly);
        secret.write("secret");
    }

    QStringList resources;
    int made = 0;
    for (const QByteArray& bytes : QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        if (line.startsWith(QLatin1String("r "))) {
            if (resources.size() < 16)
                resources << line.mid(2);
            continue;
        }
        if (line.size() < 4 || line.at(2) != QLatin1Char(' ') || ++made > 32)
            continue;
        const QString root = line.at(0) == QLatin1Char('o') ? old : line.at(0) == QLatin1Char('n') ? fresh : QString();
        const QString rest = line.mid(3);
        const int blank = rest.indexOf(QLatin1Char(' '));
        const QString relative = blank < 0 ? rest : rest.left(blank);
        QString text = blank < 0 ? QString() : rest.mid(blank + 1);
        if (root.isEmpty() || !plainPathBelow(root, relative))
            continue;
        const QString path = root + QLatin1Char('/') + QDir::cleanPath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        switch (line.at(1).toLatin1()) {
        case 'd':
            QDir().mkdir(path);
            break;
        case 'f': {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(text.toUtf8());
            break;
        }
        case 'l':
            text.replace(QLatin1String("@out"), outside).replace(QLatin1String("@old"), old).replace(QLatin1String("@new"), fresh);
            ::symlink(QFile::encodeName(text).constData(), QFile::encodeName(path).constData());
            break;
        default:
            break;
        }
    }

    const QStringList before = snapshot(outside);
    const QStringList top = QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QStringList apps = QDir(work.filePath(QStringLiteral("app"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    KDDeploymentManager::instance()->movePersistentResources(resources, old, fresh);
    if (!resources.isEmpty())
        std::abort();
    const QStringList after = snapshot(outside);
    if (after != before)
        fail("the move changed what lies outside the trees", before, after);
    if (QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) != top
        || QDir(work.filePath(QStringLiteral("app"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) != apps)
        fail("the move made entries beside the trees", top, apps);
    return 0;
}
