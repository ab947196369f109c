/*
 * Defines the cache's process-wide and per-request objects, with logging going to standard error
 * until module start registers a stream of its own.
 */
#include "DataCacheGlobals.h"

#include "KovoServerInfo.h"

kovo_datacache_globals datacache_globals;
KDebug::StreamId DC_LOG = KDebug::STDERR;
std::unique_ptr<KovoServerInfo> gKovoServerInfo;
QByteArray lighttpdSavePath;
KStatsdClient statsdClient;
KDCStatsAggregator gAggregtor;
NamespacesStats _stats;

bool wasActiveInRequest = false;
QMap<QString, TimeVal_t> gFailedFetchEntries;
int gReportedCache = 0;
KTime gTimer;

const char* const DataCacheName = "Kovo Data Cache";
