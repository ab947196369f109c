#include "DataCacheStatistics.h"

#include "DataCacheGlobals.h"
#include "DataCacheKey.h"
#include "KShmStorage.h"
#include "KStorageManager.h"
#include "kovo_config.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <ctime>

namespace {

const char StatsDirective[] = "kovo_statistics.datacache.enable";

// What every message of the request carries, read with its first message.
bool requestIdsRead = false;
qint32 requestAppId = -1;
qint32 requestNodeId = 0;

void readRequestIds()
{
    requestAppId = kovo_get_app_id_for_current_url();
    requestNodeId = qint32(kovo_get_node_id());
    requestIdsRead = true;
}

// The first miss of a key in the request, for the miss-cost rule.
void noteMiss(const char* key, size_t keyLength, const TimeVal_t& now)
{
    const QString text = QString::fromLatin1(DataCacheKey::untilNul(key, keyLength));
    if (!gFailedFetchEntries.contains(text))
        gFailedFetchEntries.insert(text, now);
}

QString keyText(const char* key, size_t keyLength)
{
    return QString::fromLatin1(DataCacheKey::untilNul(key, keyLength));
}

void addRecord(int type, double value, const char* ns)
{
    kovo_stats_record record;
    record.counter_type = type;
    record.counter_sub_type = -1;
    record.counter_value = value;
    record.app_id = -1;
    record.user_module = nullptr;
    record.user_namespace = ns;
    record.extra_data = nullptr;
    kovo_add_statistics(record);
}

// The store's totals: the empty namespace's counters, then every namespace
// of the store, the empty one included (so it enters twice, as the
// statistics module has always been given it). `last` takes the name of the
// last namespace added.
kovo_datacache_counters totals(StorageType type, QByteArray& last, bool& haveLast)
{
    kovo_datacache_counters sum = _stats.getCounters(type, QByteArray());
    for (const QByteArray& ns : _stats.getNamespaces(type)) {
        const kovo_datacache_counters c = _stats.getCounters(type, ns);
        sum.hits += c.hits;
        sum.miss += c.miss;
        last = ns;
        haveLast = true;
    }
    return sum;
}

} // namespace

bool isStatsEnabled()
{
    if (!kovo_get_stats_enabled())
        return false;
    kval* v = kovo_config_get_entry_kval(StatsDirective, sizeof(StatsDirective) - 1);
    if (!v)
        return false;
    kovo_string* text = kovo_val_get_string(v);
    const bool on = QByteArray(text->val, int(text->len)).trimmed().toLongLong() != 0;
    kovo_string_release(text);
    return on;
}

void kovo_add_dc_stats_message(KDataCacheStatsMessage::eCacheType cacheType,
                               KDataCacheStatsMessage::eCounterType counterType, qint64 value, const char* key,
                               size_t keyLength)
{
    if (!datacache_globals.enable_statistics)
        return;
    TimeVal_t now;
    KTime::getTimestamp(now);
    kovo_add_dc_stats_message(cacheType, counterType, value, key, keyLength, now);
}

void kovo_add_dc_stats_message(KDataCacheStatsMessage::eCacheType cacheType,
                               KDataCacheStatsMessage::eCounterType counterType, qint64 value, const char* key,
                               size_t keyLength, const TimeVal_t& now)
{
    if (!datacache_globals.enable_statistics)
        return;
    if (!requestIdsRead)
        readRequestIds();
    // Written in its frame form straight into the batch: no message object
    // (nor its key's buffer) is made, kept or released for an event.
    const int keyBytes = key ? int(keyLength) : 0;
    char* frame = statsdClient.appendFrame(size_t(KDataCacheStatsMessage::frameSizeFor(keyBytes)));
    KDataCacheStatsMessage::writeFrameOf(frame, qint32(cacheType), requestAppId, requestNodeId, qint32(counterType),
                                         value, qint64(now.tv_sec), key, keyBytes);

    if (counterType == KDataCacheStatsMessage::kMiss && key && keyLength > 0)
        noteMiss(key, keyLength, now);
    // Bit 0 for the disk store, bit 1 for shared memory, none for neither.
    static const int reportedBit[] = {0, 2, 1};
    const unsigned typeIndex = unsigned(cacheType - KDataCacheStatsMessage::kCacheTypeNA);
    if (typeIndex < sizeof(reportedBit) / sizeof(reportedBit[0]))
        gReportedCache |= reportedBit[typeIndex];
}

void kovo_reset_dc_request_statistics()
{
    requestIdsRead = false;
    gStatsEnabledInRequest = -1;
}

int gStatsEnabledInRequest = -1;

bool readStatsEnabledInRequest()
{
    gStatsEnabledInRequest = isStatsEnabled() ? 1 : 0;
    return gStatsEnabledInRequest != 0;
}

void kovo_report_miss_cost_stat(KDataCacheStatsMessage::eCacheType cacheType, const char* key, size_t keyLength,
                                const TimeVal_t& now)
{
    if (!datacache_globals.enable_statistics)
        return;
    // Most requests miss nothing before they store: no key text to look up,
    // and the map is not touched (a non-const end() would detach it).
    if (!gFailedFetchEntries.isEmpty()) {
        const auto found = gFailedFetchEntries.find(keyText(key, keyLength));
        if (found != gFailedFetchEntries.end()) {
            const qint64 cost = KTime::toMilliseconds(KTime::diff(now, found.value()));
            KLOG(DC_LOG, KDebug::KDBG2) << "Find failed fetch attempt for key:" << found.key()
                                        << "using miss cost value of" << cost << "ms";
            gFailedFetchEntries.erase(found);
            kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kMissCost, cost, key, keyLength, now);
            return;
        }
    }
    const qint64 age = gTimer.elapsed(now) / 1000;
    qint64 cost = age;
    if (datacache_globals.default_miss_cost < age) {
        KLOG(DC_LOG, KDebug::KDBG2) << "Using miss-cost value taken from the direcitve."
                                    << qint64(datacache_globals.default_miss_cost) << "ms";
        cost = datacache_globals.default_miss_cost;
    } else {
        KLOG(DC_LOG, KDebug::KDBG2) << "Using miss-cost value since the request startup call. Time elapsed:" << age
                                    << "ms";
    }
    kovo_add_dc_stats_message(cacheType, KDataCacheStatsMessage::kMissCost, cost, key, keyLength, now);
}

void kovo_report_request_summary()
{
    KShmStorage* shm = dynamic_cast<KShmStorage*>(KStorageManager::getInstance()->getStorage(TypeShm));
    const long used = shm ? shm->memUsage() : 0;
    KLOG(DC_LOG, KDebug::KDBG3) << "SHM usage is" << qint64(used);
    addRecord(6, double(used) / 1024 / 1024, nullptr);

    QByteArray last;
    bool haveLast = false;
    const kovo_datacache_counters disk = totals(TypeDisk, last, haveLast);
    addRecord(9, double(disk.hits), haveLast ? last.constData() : nullptr);
    addRecord(10, double(disk.miss), haveLast ? last.constData() : nullptr);
    const kovo_datacache_counters mem = totals(TypeShm, last, haveLast);
    addRecord(7, double(mem.hits), haveLast ? last.constData() : nullptr);
    addRecord(8, double(mem.miss), haveLast ? last.constData() : nullptr);
}

void kovo_add_request_time_messages(qint64 ageMs, const TimeVal_t& now)
{
    const int reported = gReportedCache;
    if (reported & 1) {
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeDisk, KDataCacheStatsMessage::kRequestTimeWithCache,
                                  ageMs, nullptr, 0, now);
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeDisk, KDataCacheStatsMessage::kRequestCount, 1,
                                  nullptr, 0, now);
    }
    if (reported & 2) {
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeShm, KDataCacheStatsMessage::kRequestTimeWithCache,
                                  ageMs, nullptr, 0, now);
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeShm, KDataCacheStatsMessage::kRequestCount, 1,
                                  nullptr, 0, now);
    }
    if (reported) {
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeNA, KDataCacheStatsMessage::kUniqueRequestCount, 1,
                                  nullptr, 0, now);
        kovo_add_dc_stats_message(KDataCacheStatsMessage::kCacheTypeNA,
                                  KDataCacheStatsMessage::kUniqueRequestTimeWithCache, ageMs, nullptr, 0, now);
    }
}
