#ifndef KAPMAGGREGATEDURLRECORD_H
#define KAPMAGGREGATEDURLRECORD_H

#include "KApmUrlRecord.h"

#include <QtCore/QDataStream>
#include <QtCore/QList>
#include <QtCore/QString>

/// The statistics of one request key in one time slot. Its byte form is one
/// record of the "*.kurlscp" dump files that the PHP workers write and `apd`
/// reads; this class and KApmAggregatedRecordsList are that format's one home.
class KApmAggregatedUrlRecord
{
public:
    typedef QList<KApmAggregatedUrlRecord> List_t;

    KApmAggregatedUrlRecord() = default;
    KApmAggregatedUrlRecord(const QByteArray& key, qint64 fromTime, qint64 untilTime);

    /// Adds one request (integer averages).
    void aggregateRecord(const KApmUrlRecord& record);
    /// Adds another record of the same key and slot.
    void aggregateRecord(const KApmAggregatedUrlRecord& other);
    /// "<key text>###<slot start>"; empty for an empty key.
    QString getAggKey() const;
    /// The records combined per aggregation key, ordered by that key.
    static List_t aggergateList(const List_t& list);

    void toByteArray(QDataStream& stream) const;
    /// Reads one record; a marker other than 1 leaves the rest unread. Reads
    /// at most as many references as the bytes left can hold.
    void fromByteArray(QDataStream& stream);
    QString toString() const;

    const KApmUrlRecord::RequestKey& getRequestKey() const { return _requestKey; }
    const QByteArray& getRequestUrl() const { return _requestUrl; }
    qint64 getRequestMinTime() const { return _requestMinTime; }
    qint64 getRequestAvgTime() const { return _requestAvgTime; }
    qint64 getRequestMaxTime() const { return _requestMaxTime; }
    qint64 getMemoryMaxUsage() const { return _memoryMaxUsage; }
    qint64 getMemoryAvgUsage() const { return _memoryAvgUsage; }
    qint64 getFromTime() const { return _fromTime; }
    qint64 getUntilTime() const { return _untilTime; }
    int getSamples() const { return _samples; }
    int getAppId() const { return _appId; }
    const KReqbar::OxlenReferencesList_t& getOxlenReferences() const { return _oxlenRefs; }

    void setRequestKey(const KApmUrlRecord::RequestKey& key) { _requestKey = key; }
    void setRequestMinTime(qint64 value) { _requestMinTime = value; }
    void setRequestAvgTime(qint64 value) { _requestAvgTime = value; }
    void setRequestMaxTime(qint64 value) { _requestMaxTime = value; }
    void setMemoryMaxUsage(qint64 value) { _memoryMaxUsage = value; }
    void setMemoryAvgUsage(qint64 value) { _memoryAvgUsage = value; }
    void setFromTime(qint64 value) { _fromTime = value; }
    void setUntilTime(qint64 value) { _untilTime = value; }
    void setSamples(int value) { _samples = value; }
    void setAppId(int value) { _appId = value; }

    /// The key's text: its bytes up to the first zero byte, as UTF-8.
    static QString keyText(const QByteArray& key);

private:
    KApmUrlRecord::RequestKey _requestKey;
    QByteArray _requestUrl;
    qint64 _requestMinTime = 0; ///< 0 or less: not set yet
    qint64 _requestAvgTime = 0;
    qint64 _requestMaxTime = 0;
    qint64 _memoryMaxUsage = 0;
    qint64 _memoryAvgUsage = 0;
    qint64 _fromTime = 0;
    qint64 _untilTime = 0;
    int _samples = 0;
    int _appId = -1;
    KReqbar::OxlenReferencesList_t _oxlenRefs;
};

#endif // KAPMAGGREGATEDURLRECORD_H
