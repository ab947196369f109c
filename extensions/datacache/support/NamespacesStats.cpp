#include "NamespacesStats.h"

bool NamespacesStats::initNsCounter(StorageType type, const QByteArray& ns)
{
    Map& m = map(type);
    if (m.contains(ns))
        return false;
    m.insert(ns, kovo_datacache_counters());
    return true;
}

void NamespacesStats::incrementHits(StorageType type, const QByteArray& ns)
{
    ++map(type)[ns].hits;
}

void NamespacesStats::incrementMisses(StorageType type, const QByteArray& ns)
{
    ++map(type)[ns].miss;
}

kovo_datacache_counters NamespacesStats::getCounters(StorageType type, const QByteArray& ns) const
{
    return map(type).value(ns);
}

QList<QByteArray> NamespacesStats::getNamespaces(StorageType type) const
{
    return map(type).keys();
}
