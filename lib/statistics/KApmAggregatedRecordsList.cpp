#include "KApmAggregatedRecordsList.h"

#include <QtCore/QDataStream>
#include <QtCore/QStringList>

#include <algorithm>

namespace {

// The smallest record is a lone marker.
const qint64 MarkerBytes = 4;

} // namespace

void KApmAggregatedRecordsList::addRecord(const KApmAggregatedUrlRecord& record)
{
    _records[record.getFromTime()].append(record);
}

void KApmAggregatedRecordsList::addFromTimeList(qint64 fromTime, const KApmAggregatedUrlRecord::List_t& list)
{
    _records.insert(fromTime, list);
}

void KApmAggregatedRecordsList::aggregateAnotherList(const KApmAggregatedRecordsList& other)
{
    if (other._records.isEmpty())
        return;
    const QList<qint64> ownTimes = _records.keys();
    for (auto it = other._records.cbegin(); it != other._records.cend(); ++it) {
        if (!ownTimes.contains(it.key())) {
            _records.insert(it.key(), it.value());
            continue;
        }
        KApmAggregatedUrlRecord::List_t mine = KApmAggregatedUrlRecord::aggergateList(_records.value(it.key()));
        KApmAggregatedUrlRecord::List_t theirs = KApmAggregatedUrlRecord::aggergateList(it.value());
        for (KApmAggregatedUrlRecord& record : mine) {
            const QString key = record.getAggKey();
            for (int i = 0; i < theirs.size(); ++i) {
                if (theirs.at(i).getAggKey() == key) {
                    record.aggregateRecord(theirs.at(i));
                    theirs.removeAt(i);
                    break;
                }
            }
        }
        mine.append(theirs);
        _records.insert(it.key(), mine);
    }
}

QByteArray KApmAggregatedRecordsList::toByteArray() const
{
    qint32 count = 0;
    for (const KApmAggregatedUrlRecord::List_t& list : _records)
        count += list.size();
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << count;
    for (const KApmAggregatedUrlRecord::List_t& list : _records)
        for (const KApmAggregatedUrlRecord& record : list)
            record.toByteArray(stream);
    return bytes;
}

void KApmAggregatedRecordsList::fromByteArray(const QByteArray& bytes)
{
    QDataStream stream(bytes);
    qint32 count = 0;
    stream >> count;
    // Past the end every record would read as marker 0 and be skipped, so
    // stopping there changes nothing but the time a hostile count costs.
    const qint64 fit = (stream.device()->bytesAvailable() + MarkerBytes - 1) / MarkerBytes;
    const qint64 records = std::min<qint64>(count, fit);
    for (qint64 i = 0; i < records && !stream.atEnd(); ++i) {
        KApmAggregatedUrlRecord record;
        record.fromByteArray(stream);
        if (!record.getRequestKey().key.isEmpty())
            addRecord(record);
    }
}

QString KApmAggregatedRecordsList::toString() const
{
    if (_records.isEmpty())
        return QStringLiteral("[empty data]");
    QStringList slots;
    for (auto it = _records.cbegin(); it != _records.cend(); ++it) {
        if (it.value().isEmpty())
            return QStringLiteral("no data for %1").arg(it.key());
        QStringList texts;
        for (const KApmAggregatedUrlRecord& record : it.value())
            texts << record.toString();
        slots << texts.join(QStringLiteral(", "));
    }
    return slots.join(QLatin1Char('\n'));
}
