#ifndef KAPMAGGREGATEDRECORDSLIST_H
#define KAPMAGGREGATEDRECORDSLIST_H

#include "KApmAggregatedUrlRecord.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

/// The aggregated records of a process (or of `apd`'s reader), grouped by
/// the start of their time slot, in ascending slot order. Its byte form is
/// the whole "*.kurlscp" dump file: a 32-bit count, then the records.
class KApmAggregatedRecordsList
{
public:
    typedef QMap<qint64, KApmAggregatedUrlRecord::List_t> ApmRecordsByFromTime_t;

    /// Appends the record to its slot's list (records are not combined).
    void addRecord(const KApmAggregatedUrlRecord& record);
    /// Files the list under `fromTime`, replacing what was there.
    void addFromTimeList(qint64 fromTime, const KApmAggregatedUrlRecord::List_t& list);
    /// Merges another list into this one, combining records of one key and slot.
    void aggregateAnotherList(const KApmAggregatedRecordsList& other);

    QByteArray toByteArray() const;
    /// Adds the records of a dump file's bytes. Bad or cut data reads as
    /// zeros; the work is bounded by the bytes, whatever counts they claim.
    void fromByteArray(const QByteArray& bytes);
    QString toString() const;

    int size() const { return _records.size(); }
    bool isEmpty() const { return _records.isEmpty(); }
    ApmRecordsByFromTime_t::iterator begin() { return _records.begin(); }
    ApmRecordsByFromTime_t::iterator end() { return _records.end(); }
    ApmRecordsByFromTime_t::const_iterator begin() const { return _records.begin(); }
    ApmRecordsByFromTime_t::const_iterator end() const { return _records.end(); }
    KApmAggregatedUrlRecord::List_t& operator[](qint64 fromTime) { return _records[fromTime]; }
    KApmAggregatedUrlRecord::List_t getByFromTime(qint64 fromTime) const { return _records.value(fromTime); }
    KApmAggregatedUrlRecord::List_t takeByFromTime(qint64 fromTime) { return _records.take(fromTime); }
    const ApmRecordsByFromTime_t& getList() const { return _records; }
    void clear() { _records.clear(); }
    QList<qint64> getFromTimes() const { return _records.keys(); }
    qint64 getLowestFromTime() const { return _records.isEmpty() ? 0 : _records.firstKey(); }

private:
    ApmRecordsByFromTime_t _records;
};

#endif // KAPMAGGREGATEDRECORDSLIST_H
