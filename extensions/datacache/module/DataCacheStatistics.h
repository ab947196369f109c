#ifndef DATACACHESTATISTICS_H
#define DATACACHESTATISTICS_H

// The request's statistics messages, the miss-cost rule and the request-end
// reports of the data cache.

#include "KDataCacheStatsMessage.h"
#include "KTime.h"

#include <QtCore/QtGlobal>

#include <cstddef>

/// The global statistics switch and kovo_statistics.datacache.enable.
bool isStatsEnabled();
/// isStatsEnabled as read at the request's first use (-1 until then).
extern int gStatsEnabledInRequest;
bool readStatsEnabledInRequest();
inline bool isStatsEnabledInRequest()
{
    return gStatsEnabledInRequest >= 0 ? gStatsEnabledInRequest != 0 : readStatsEnabledInRequest();
}
/// Request start (and end, once the batch is gone): the request's ids and
/// switches read again.
void kovo_reset_dc_request_statistics();
/// Adds one message to the batch of statsdClient.
void kovo_add_dc_stats_message(KDataCacheStatsMessage::eCacheType cacheType,
                               KDataCacheStatsMessage::eCounterType counterType, qint64 value, const char* key,
                               size_t keyLength);
/// The same at `now`, for a call that has read the clock already: one
/// reading serves its storage call and its messages.
void kovo_add_dc_stats_message(KDataCacheStatsMessage::eCacheType cacheType,
                               KDataCacheStatsMessage::eCounterType counterType, qint64 value, const char* key,
                               size_t keyLength, const TimeVal_t& now);
/// The miss cost a store of the key reports, at the store's `now`.
void kovo_report_miss_cost_stat(KDataCacheStatsMessage::eCacheType cacheType, const char* key, size_t keyLength,
                                const TimeVal_t& now);
/// The five summary records through kovo_add_statistics.
void kovo_report_request_summary();
/// The request-time messages of the stores that produced a message, at `now`.
void kovo_add_request_time_messages(qint64 ageMs, const TimeVal_t& now);

#endif // DATACACHESTATISTICS_H
