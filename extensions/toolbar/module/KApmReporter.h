#ifndef KAPMREPORTER_H
#define KAPMREPORTER_H

#include "KApmAggregatedRecordsList.h"
#include "KApmOxlenDumper.h"
#include "KApmUrlRecord.h"
#include "KTime.h"
#include "KovoServerInfo.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

/// The per-URL request statistics of one worker process: each counted
/// request's duration and peak memory are filed under its key (host and
/// path, or the route) in the current time slot; at the first request end
/// after a slot has finished, the finished slots are cut to their busiest keys
/// and written as a new "<data dir>/<9 chars>.kurlscp" file for `apd`.
class KApmReporter
{
public:
    struct Config {
        QString dataDir; ///< empty: per-URL statistics are not configured
        qint64 dailyInterval = 0;
        bool oxlenAlwaysOn = false;
        qint64 oxlenDumpInterval = 0;
        qint64 oxlenDumpProbability = 0;
        bool oxlenEnabled = false;
    };
    typedef KApmOxlenDumper::Clock_t Clock_t;

    /// Keys per top list of a slot.
    static const int TopListSize = 30;
    static const char* const OtherRequestsKey;

    KApmReporter();

    void setConfig(const Config& config, const KovoServerInfo& info);
    const Config& config() const { return _config; }
    /// Unix seconds for slots and tags (also the dumper's).
    void setClock(const Clock_t& clock);

    void requestStarted();
    /// The URL key of the current request; a null key without a request URL.
    KApmUrlRecord::RequestKey getCurrentRequestKey() const;
    /// A route named by the application replaces the request's key.
    void updateCurrentRequestKey(const QByteArray& key, bool isRoute);
    void requestEnded();
    /// Writes the finished slots (all slots with `force`).
    void dumpAggregatedApmData(bool force);
    bool requiresOxlenCollection() const { return _apmOxlenDumper.requiresCollection(); }

    const KApmAggregatedRecordsList& aggregated() const { return _aggregatedApm; }
    const KApmUrlRecord::RequestKey& currentRequestKey() const { return _currentRequestKey; }
    const KApmOxlenDumper& dumper() const { return _apmOxlenDumper; }

private:
    void updateApmData();
    void aggregateApmData(const KApmUrlRecord& record);
    void filterOutNonTopEntries();
    void filterOutNonTopEntries(qint64 fromTime, KApmAggregatedUrlRecord::List_t* list);
    void writeKapmRecords();
    qint64 slotStart(qint64 now) const;

    KApmOxlenDumper _apmOxlenDumper;
    KApmAggregatedRecordsList _aggregatedApm;
    Config _config;
    KTime _requestTimer;
    KApmUrlRecord::RequestKey _currentRequestKey;
    QMap<qint64, QSet<QByteArray>> _topRequestsKeys;
    /// Per slot: aggregation key -> position in the slot's list.
    QHash<qint64, QHash<QString, int>> _slotIndex;
    Clock_t _clock;
};

#endif // KAPMREPORTER_H
