#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace
{
/// The number an id file holds; -1 when there is none. Plain system calls:
/// this also runs at exit, from static fixtures, when Qt's own statics (its
/// regular expressions among them) may be gone.
int recordedSemaphoreId(const std::string& idFile)
{
    const int fd = ::open(idFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    char buffer[32] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    char* end = nullptr;
    const long id = std::strtol(buffer, &end, 10);
    return end != buffer && (*end == '\n' || *end == '\0') && id >= 0 ? int(id) : -1;
}
} // namespace

void TestFiles::removeSemaphoresKeyedIn(const QString& dir)
{
    const std::string base = QFile::encodeName(dir).toStdString();
    DIR* listing = ::opendir(base.c_str());
    if (!listing)
        return;
    static const char prefix[] = "ksemfile_";
    static const char idSuffix[] = "_semid";
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // Only the key files themselves: the id files beside them have inodes
        // of their own, whose keys may belong to another process's live
        // semaphore (the writers' temporary files have no id files).
        if (name.compare(0, sizeof prefix - 1, prefix) != 0
            || (name.size() >= sizeof idSuffix - 1
                && name.compare(name.size() - (sizeof idSuffix - 1), std::string::npos, idSuffix) == 0))
            continue;
        const std::string file = base + '/' + name;
        struct stat info;
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        const key_t key = ::ftok(file.c_str(), 1);
        if (key == -1)
            continue;
        const int id = ::semget(key, 0, 0);
        if (id == -1)
            continue;
        // The id file names the semaphore its key file was made for. Without
        // one (its writer not there yet, or gone) the key may well be another
        // process's: ftok keeps only the low bits of the inode.
        if (recordedSemaphoreId(file + idSuffix) != id)
            continue;
        ::semctl(id, 0, IPC_RMID);
    }
    ::closedir(listing);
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

bool TestFiles::processHasEnded(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return !status.open(QIODevice::ReadOnly) || status.readAll().contains("\nState:\tZ");
}
