#include "KStatsAggregator.h"

#include "KStatisticsRecordList.h"
#include "KStatsAggKey.h"

#include <QtCore/QDateTime>

namespace {

enum Rule
{
    RuleIgnore,
    RuleReplace,
    RuleSum,
    RuleMinimum,
    RuleMaximum,
    RuleAverage
};

Rule ruleOf(qint32 type)
{
    switch (type) {
    case 0:
    case 3:
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
    case 14:
    case 20:
    case 27:
    case 28:
    case 43:
    case 44:
    case 45:
    case 46:
        return RuleReplace;
    case 1:
    case 2:
    case 7:
    case 8:
    case 9:
    case 10:
    case 15:
    case 16:
    case 17:
    case 21:
    case 22:
    case 23:
    case 30:
    case 31:
    case 32:
    case 47:
    case 48:
    case 49:
        return RuleSum;
    case 25:
    case 35:
        return RuleMinimum;
    case 26:
    case 34:
        return RuleMaximum;
    case 18:
    case 19:
    case 24:
    case 33:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
        return RuleAverage;
    default:
        return RuleIgnore;
    }
}

KStatisticsRecord withOneSample(const KStatisticsRecord& record)
{
    KStatisticsRecord copy(record);
    copy.samples = 1;
    return copy;
}

} // namespace

KStatsAggregator::KStatsAggregator(quint64 intervalSeconds)
    : interval(intervalSeconds)
    , fromTime(0)
{
    clear();
}

KStatsAggregator::~KStatsAggregator() = default;

void KStatsAggregator::add(const KStatisticsRecord& record)
{
    switch (ruleOf(record.type)) {
    case RuleReplace:
        replace(record);
        break;
    case RuleSum:
        sum(record);
        break;
    case RuleMinimum:
        minimum(record);
        break;
    case RuleMaximum:
        maximum(record);
        break;
    case RuleAverage:
        avg(record);
        break;
    case RuleIgnore:
        break;
    }
}

void KStatsAggregator::replace(const KStatisticsRecord& record)
{
    records.insert(KStatsAggKey(record).toString(), withOneSample(record));
}

void KStatsAggregator::sum(const KStatisticsRecord& record)
{
    const QByteArray key = KStatsAggKey(record).toString();
    auto it = records.find(key);
    if (it == records.end()) {
        records.insert(key, record);
        return;
    }
    it->counter += record.counter;
    it->samples += record.samples;
}

void KStatsAggregator::minimum(const KStatisticsRecord& record)
{
    const QByteArray key = KStatsAggKey(record).toString();
    auto it = records.find(key);
    if (it != records.end() && !(it->counter > record.counter))
        return;
    records.insert(key, withOneSample(record));
}

void KStatsAggregator::maximum(const KStatisticsRecord& record)
{
    const QByteArray key = KStatsAggKey(record).toString();
    auto it = records.find(key);
    if (it != records.end() && !(it->counter < record.counter))
        return;
    records.insert(key, withOneSample(record));
}

void KStatsAggregator::avg(const KStatisticsRecord& record)
{
    const QByteArray key = KStatsAggKey(record).toString();
    auto it = records.find(key);
    if (it == records.end()) {
        records.insert(key, record);
        return;
    }
    const double stored = double(it->samples);
    const double incoming = double(record.samples);
    const double total = stored + incoming;
    // Records that stand for no samples at all weigh the same, rather than
    // dividing by zero and storing NaN.
    if (total == 0)
        it->counter = (it->counter + record.counter) / 2;
    else
        it->counter = (it->counter * stored + incoming * record.counter) / total;
    it->samples += record.samples;
}

void KStatsAggregator::finalize()
{
    for (auto it = records.begin(); it != records.end(); ++it) {
        switch (it->type) {
        case KStatisticsRecord::General_AvgDatabaseTime:
        case KStatisticsRecord::General_AvgNetworkTime:
        case KStatisticsRecord::General_AvgLocalTime:
        case KStatisticsRecord::General_OutputSendTime:
            it->counter /= 1000;
            break;
        default:
            break;
        }
    }
}

KStatisticsRecordList* KStatsAggregator::toList() const
{
    KStatisticsRecordList* list = new KStatisticsRecordList(fromTime);
    list->records = records.values();
    return list;
}

KStatisticsRecord KStatsAggregator::getFirst() const
{
    if (records.isEmpty())
        return KStatisticsRecord();
    return records.first();
}

void KStatsAggregator::clear()
{
    records.clear();
    const quint64 now = quint64(QDateTime::currentSecsSinceEpoch());
    fromTime = qint64(interval == 0 ? now : interval * (now / interval));
}
