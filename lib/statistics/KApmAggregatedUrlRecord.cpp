#include "KApmAggregatedUrlRecord.h"

#include <QtCore/QIODevice>
#include <QtCore/QMap>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

const qint32 RecordMarker = 1;
// Three 64-bit fields per profile reference.
const qint64 ReferenceBytes = 24;

/// (n * a + m * b) / t, truncated as 64-bit division does; 0 when no sample
/// is counted at all. The products are taken in 128 bits: a dump file's large
/// counts and values pass 64 bits there even where the mean fits. Only
/// negative counts (a damaged file) can give a mean outside 64 bits: it is
/// held at the nearest end.
qint64 weightedAverage(qint64 n, qint64 a, qint64 m, qint64 b)
{
    const qint64 t = n + m;
    if (t == 0)
        return 0;
    const __int128 mean = (static_cast<__int128>(n) * a + static_cast<__int128>(m) * b) / t;
    if (mean > std::numeric_limits<qint64>::max())
        return std::numeric_limits<qint64>::max();
    if (mean < std::numeric_limits<qint64>::min())
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(mean);
}

} // namespace

KApmAggregatedUrlRecord::KApmAggregatedUrlRecord(const QByteArray& key, qint64 fromTime, qint64 untilTime)
    : _fromTime(fromTime), _untilTime(untilTime)
{
    _requestKey.key = key;
}

void KApmAggregatedUrlRecord::aggregateRecord(const KApmUrlRecord& record)
{
    const qint64 time = record.requestTime;
    const qint64 memory = record.memoryUsage;
    if (_samples == 0) {
        _requestMinTime = _requestAvgTime = _requestMaxTime = time;
        _memoryMaxUsage = _memoryAvgUsage = memory;
        _samples = 1;
        _appId = record.appId;
        _fromTime = record.fromTime;
        _untilTime = record.untilTime;
        _requestKey = record.requestKey;
        _requestUrl = record.requestUrl;
    } else {
        const qint64 n = _samples;
        _memoryAvgUsage = weightedAverage(n, _memoryAvgUsage, 1, memory);
        _memoryMaxUsage = std::max(_memoryMaxUsage, memory);
        _requestAvgTime = weightedAverage(n, _requestAvgTime, 1, time);
        _requestMaxTime = std::max(_requestMaxTime, time);
        _requestMinTime = _requestMinTime > 0 ? std::min(_requestMinTime, time) : time;
        _appId = record.appId;
        _samples = int(n + 1);
    }
    _oxlenRefs.append(record.oxlenRefs);
}

void KApmAggregatedUrlRecord::aggregateRecord(const KApmAggregatedUrlRecord& other)
{
    const qint64 n = _samples;
    const qint64 m = other._samples;
    _memoryAvgUsage = weightedAverage(n, _memoryAvgUsage, m, other._memoryAvgUsage);
    _memoryMaxUsage = std::max(_memoryMaxUsage, other._memoryMaxUsage);
    _requestAvgTime = weightedAverage(n, _requestAvgTime, m, other._requestAvgTime);
    _requestMaxTime = std::max(_requestMaxTime, other._requestMaxTime);
    if (!(_requestMinTime > 0 && _requestMinTime < other._requestMinTime))
        _requestMinTime = other._requestMinTime;
    _samples = int(n + m);
    _appId = other._appId;
    _oxlenRefs.append(other._oxlenRefs);
}

QString KApmAggregatedUrlRecord::keyText(const QByteArray& key)
{
    return QString::fromUtf8(key.constData(), int(qstrnlen(key.constData(), uint(key.size()))));
}

QString KApmAggregatedUrlRecord::getAggKey() const
{
    if (_requestKey.key.isEmpty())
        return QString();
    // One pass: a key may itself hold "%1" or "%2".
    return QStringLiteral("%1###%2").arg(keyText(_requestKey.key), QString::number(_fromTime));
}

KApmAggregatedUrlRecord::List_t KApmAggregatedUrlRecord::aggergateList(const List_t& list)
{
    QMap<QString, KApmAggregatedUrlRecord> byKey;
    for (const KApmAggregatedUrlRecord& record : list) {
        const QString key = record.getAggKey();
        auto it = byKey.find(key);
        if (it == byKey.end())
            byKey.insert(key, record);
        else
            it->aggregateRecord(record);
    }
    return byKey.values();
}

void KApmAggregatedUrlRecord::toByteArray(QDataStream& stream) const
{
    stream << RecordMarker << _requestKey.key << _requestKey.isRoute << _requestUrl << _requestMinTime
           << _requestMaxTime << _requestAvgTime << _memoryMaxUsage << _memoryAvgUsage << _fromTime << _untilTime
           << qint32(_samples) << qint32(_appId) << qint32(_oxlenRefs.size());
    for (const KReqbar::OxlenReference& ref : _oxlenRefs)
        stream << ref.id << ref.startTime << ref.timeTag;
}

void KApmAggregatedUrlRecord::fromByteArray(QDataStream& stream)
{
    qint32 marker = 0;
    stream >> marker;
    if (marker != RecordMarker)
        return;
    qint32 samples = 0;
    qint32 appId = 0;
    qint32 refCount = 0;
    stream >> _requestKey.key >> _requestKey.isRoute >> _requestUrl >> _requestMinTime >> _requestMaxTime
        >> _requestAvgTime >> _memoryMaxUsage >> _memoryAvgUsage >> _fromTime >> _untilTime >> samples >> appId
        >> refCount;
    _samples = samples;
    _appId = appId;
    // The count is the writer's word only: never read more references than
    // the bytes left can hold, so a hostile count costs nothing.
    const qint64 left = stream.device() ? stream.device()->bytesAvailable() : 0;
    const qint64 fit = (left + ReferenceBytes - 1) / ReferenceBytes;
    const qint64 count = std::min<qint64>(refCount, fit);
    for (qint64 i = 0; i < count; ++i) {
        KReqbar::OxlenReference ref;
        stream >> ref.id >> ref.startTime >> ref.timeTag;
        _oxlenRefs.append(ref);
    }
}

QString KApmAggregatedUrlRecord::toString() const
{
    return QStringLiteral("%1 %2 [%3 samples][app %4][oxlens %5]")
        .arg(QString::number(_fromTime), keyText(_requestKey.key), QString::number(_samples), QString::number(_appId),
             QString::number(_oxlenRefs.size()));
}
