/*
 * Keeps a locked first-in, first-out list of file lists, shared by the reader and writer threads.
 */
#include "KStatsInputLedger.h"

#include <mutex>

void KStatsInputLedger::add(const QStringList& files)
{
    std::lock_guard<KMutex> lock(_mutex);
    _entries.append(files);
}

QStringList KStatsInputLedger::take(int entries)
{
    std::lock_guard<KMutex> lock(_mutex);
    QStringList files;
    // Asking for more entries than there are returns what is left.
    for (int i = 0; i < entries && !_entries.isEmpty(); ++i)
        files += _entries.takeFirst();
    return files;
}

bool KStatsInputLedger::contains(const QString& file) const
{
    std::lock_guard<KMutex> lock(_mutex);
    for (const QStringList& entry : _entries)
        if (entry.contains(file))
            return true;
    return false;
}
