/*
 * Builds the URL statistics that the writer's tests put into dump files. Single requests are
 * folded into an aggregated record with aggregateRecord, and such records are then gathered into
 * one list. References are made separately and handed in with the record they belong to.
 */
#ifndef APMRECORDS_H
#define APMRECORDS_H

// Per-URL statistics records built the way a worker builds them: one
// request at a time.
#include "KApmAggregatedRecordsList.h"

#include <initializer_list>

// Each time becomes one request in the 60-second slot from slot on, so {100, 300} gives two
// samples with an average of 200. Memory is ten times the time.
inline KApmAggregatedUrlRecord apmRecord(const QByteArray& key, bool isRoute, qint64 slot, int appId,
                                         std::initializer_list<qint64> times,
                                         const KReqbar::OxlenReferencesList_t& refs = {})
{
    KApmAggregatedUrlRecord record;
    bool first = true;
    for (qint64 time : times) {
        KApmUrlRecord request;
        request.requestKey.key = key;
        request.requestKey.isRoute = isRoute;
        request.requestUrl = "http://shop.example" + key;
        request.requestTime = time;
        request.memoryUsage = time * 10;
        request.fromTime = slot;
        request.untilTime = slot + 60;
        request.appId = appId;
        // Only the first request carries the references, so a record with several times does not
        // repeat them.
        if (first)
            request.oxlenRefs = refs;
        first = false;
        record.aggregateRecord(request);
    }
    return record;
}

inline KApmAggregatedRecordsList apmList(std::initializer_list<KApmAggregatedUrlRecord> records)
{
    KApmAggregatedRecordsList list;
    for (const KApmAggregatedUrlRecord& record : records)
        list.addRecord(record);
    return list;
}

inline KReqbar::OxlenReference oxlenRef(qint64 id, qint64 start, qint64 tag)
{
    KReqbar::OxlenReference ref;
    ref.id = id;
    ref.startTime = start;
    ref.timeTag = tag;
    return ref;
}

#endif // APMRECORDS_H
