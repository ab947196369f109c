/*
 * Records the stat identity of each path a configuration parse reads and later compares it with a
 * fresh one. Paths are added while the parse runs; the caller then asks whether the record is
 * reliable before keeping it, and whether it is unchanged before each reuse.
 */
#include "NCAWebServerConfInputs.h"

#include <QtCore/QFile>

#include <sys/stat.h>

namespace
{
qint64 nanoseconds(const struct timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}
} // namespace

// The span within which an edit may carry the time stamp of one the parse saw.
int NCAWebServerConfInputs::s_racySeconds = 2;

NCAWebServerConfInputs::NCAWebServerConfInputs(time_t parseStart) : _parseStart(parseStart) {}

bool NCAWebServerConfInputs::Entry::operator==(const Entry& other) const
{
    // The path is left out because unchanged() compares two identities of the same path.
    return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

NCAWebServerConfInputs::Entry NCAWebServerConfInputs::identity(const QByteArray& path)
{
    Entry entry;
    entry.path = path;
    struct stat info;
    // stat follows symbolic links, so the target is what is compared. Any failure leaves exists
    // false, and a path missing both times compares equal.
    if (::stat(path.constData(), &info) != 0)
        return entry;
    entry.exists = true;
    entry.device = quint64(info.st_dev);
    entry.inode = quint64(info.st_ino);
    entry.mode = quint32(info.st_mode);
    entry.size = qint64(info.st_size);
    entry.modifiedNs = nanoseconds(info.st_mtim);
    entry.changedNs = nanoseconds(info.st_ctim);
    return entry;
}

void NCAWebServerConfInputs::add(const QByteArray& path)
{
    // The first identity stays, since a later one could hide a change made in between.
    for (const Entry& entry : _entries)
        if (entry.path == path)
            return;
    _entries.push_back(identity(path));
    const Entry& entry = _entries.back();
    // A parse started at second 1000 distrusts times from second 998 on.
    const qint64 racyFrom = (qint64(_parseStart) - s_racySeconds) * 1000000000;
    if (entry.exists && (entry.modifiedNs >= racyFrom || entry.changedNs >= racyFrom))
        _reliable = false;
}

void NCAWebServerConfInputs::addFile(const QString& path)
{
    add(QFile::encodeName(path));
}

void NCAWebServerConfInputs::addDirectory(const QString& path)
{
    // An entry added, removed or renamed changes the directory's times.
    add(QFile::encodeName(path));
}

bool NCAWebServerConfInputs::unchanged() const
{
    for (const Entry& entry : _entries)
        if (!(identity(entry.path) == entry))
            return false;
    return true;
}
