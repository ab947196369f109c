/*
 * Declares the state that the data cache's module code shares: one record, filled partly from the
 * directives and partly by module start, and objects that live as long as the process. The
 * per-request ones among them are reset when a request starts. Request end and shutdown read the
 * enabled flags that module start leaves in the record.
 */
#ifndef DATACACHEGLOBALS_H
#define DATACACHEGLOBALS_H

// The module's one static record and its process-wide objects.

#include "KDCStatsAggregator.h"
#include "KDebug.h"
#include "KStatsdClient.h"
#include "KTime.h"
#include "NamespacesStats.h"
#include "kovo_engine.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

class KovoServerInfo;

// Bool directives are kovo_bool fields, the engine's bool updater's type.
struct kovo_datacache_globals
{
    kovo_long dir_level;
    // Points to the engine's text or, under lighttpd, into the module's own copy, so it must not
    // be freed through this field.
    char* save_path;
    kovo_long memory_cache_size;
    kovo_bool enable;
    kovo_bool lock_on_expire;
    int pcacheEnabled;
    int shmEnabled;
    int diskEnabled;
    kovo_long log_verbosity_level;
    kovo_long log_rotation_size;
    kovo_long max_num_namespaces;
    kovo_long memory_cache_size_kb;
    kovo_bool enable_statistics;
    kovo_long default_ttl;
    kovo_long default_miss_cost;
};

extern kovo_datacache_globals datacache_globals;
extern KDebug::StreamId DC_LOG;
extern std::unique_ptr<KovoServerInfo> gKovoServerInfo;
extern QByteArray lighttpdSavePath;
extern KStatsdClient statsdClient;
extern KDCStatsAggregator gAggregtor;
extern NamespacesStats _stats;

// Per request.
extern bool wasActiveInRequest;
extern QMap<QString, TimeVal_t> gFailedFetchEntries;
extern int gReportedCache;
extern KTime gTimer;

extern const char* const DataCacheName;

#endif // DATACACHEGLOBALS_H
