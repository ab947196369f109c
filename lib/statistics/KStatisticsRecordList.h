#ifndef KSTATISTICSRECORDLIST_H
#define KSTATISTICSRECORDLIST_H

#include "KStatisticsRecord.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>

/// The records of one reporting interval and the interval's start. Its byte
/// form (count, records, time) is the whole content of a "*.kstat" file and
/// of every statistics queue entry.
class KStatisticsRecordList
{
public:
    /// No records, null time.
    KStatisticsRecordList();
    /// No records; the time is the local date-time of t taken as unsigned 32-bit.
    explicit KStatisticsRecordList(qint64 unixTime);
    virtual ~KStatisticsRecordList();
    KStatisticsRecordList(const KStatisticsRecordList&) = default;
    KStatisticsRecordList& operator=(const KStatisticsRecordList&) = default;

    QByteArray toByteArray() const;
    /// Replaces records and time with the decoded content. A content that ends
    /// early keeps only the records read whole and returns false.
    bool fromByteArray(const QByteArray& content);

    QList<KStatisticsRecord> records;
    QDateTime time;
};

#endif // KSTATISTICSRECORDLIST_H
