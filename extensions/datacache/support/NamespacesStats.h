#ifndef NAMESPACESSTATS_H
#define NAMESPACESSTATS_H

#include "KStorage.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

struct kovo_datacache_counters
{
    qint64 hits = 0;
    qint64 miss = 0;
};

/// Hit and miss counters per namespace and store, for the life of the worker
/// process. TypeDisk selects the disk map, any other type the shared-memory one.
class NamespacesStats
{
public:
    /// True when it created the counters.
    bool initNsCounter(StorageType type, const QByteArray& ns);
    void incrementHits(StorageType type, const QByteArray& ns);
    void incrementMisses(StorageType type, const QByteArray& ns);
    kovo_datacache_counters getCounters(StorageType type, const QByteArray& ns) const;
    /// In ascending byte order.
    QList<QByteArray> getNamespaces(StorageType type) const;

private:
    typedef QMap<QByteArray, kovo_datacache_counters> Map;
    Map& map(StorageType type) { return type == TypeDisk ? _diskStats : _shmStats; }
    const Map& map(StorageType type) const { return type == TypeDisk ? _diskStats : _shmStats; }

    Map _shmStats;
    Map _diskStats;
};

#endif // NAMESPACESSTATS_H
