#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

QByteArray TestFiles::read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TestFiles::write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << path.toStdString() << ": " << f.errorString().toStdString();
    return path;
}

void TestFiles::removeSemaphoresKeyedIn(const QString& dir)
{
    // Only the key files themselves: the id files beside them have inodes of
    // their own, whose keys may belong to another process's live semaphore.
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("ksemfile_*")},
                                                         QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& file : files) {
        if (file.fileName().endsWith(QLatin1String("_semid")))
            continue;
        const key_t key = ::ftok(QFile::encodeName(file.filePath()).constData(), 1);
        if (key == -1)
            continue;
        const int id = ::semget(key, 0, 0);
        if (id == -1)
            continue;
        // The id file names the semaphore its key file was made for. Without
        // one (its writer not there yet, or gone) the key may well be another
        // process's: ftok keeps only the low bits of the inode.
        bool isNumber = false;
        const int recorded = read(file.filePath() + QStringLiteral("_semid")).trimmed().toInt(&isNumber);
        if (!isNumber || recorded != id)
            continue;
        ::semctl(id, 0, IPC_RMID);
    }
}

void TestFiles::setIniDirectives(const QString& path, const QMap<QByteArray, QByteArray>& directives)
{
    QList<QByteArray> lines = read(path).split('\n');
    for (auto it = directives.begin(); it != directives.end(); ++it) {
        const QByteArray line = it.key() + '=' + it.value();
        bool replaced = false;
        for (QByteArray& existing : lines) {
            if (existing.startsWith(it.key() + '=')) {
                existing = line;
                replaced = true;
            }
        }
        if (!replaced)
            lines.append(line);
    }
    write(path, lines.join('\n') + '\n');
}
