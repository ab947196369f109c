#ifndef KSTATSINPUTLEDGER_H
#define KSTATSINPUTLEDGER_H

#include "KMutex.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

/// The statistics files behind each entry of the statistics queue, in queue
/// order. The file reader notes an entry's files before it pushes the entry;
/// the database writer removes them once the entry's rows are committed, so
/// a file outlives a failed write or a stop and is read again later.
class KStatsInputLedger
{
public:
    /// Called by the reader just before the matching queue push.
    void add(const QStringList& files);
    /// The files of the oldest `entries` entries, taken out of the ledger.
    QStringList take(int entries);
    /// Whether a file belongs to an entry not yet written.
    bool contains(const QString& file) const;

private:
    mutable KMutex _mutex;
    QList<QStringList> _entries;
};

#endif // KSTATSINPUTLEDGER_H
