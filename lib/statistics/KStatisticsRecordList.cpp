#include "KStatisticsRecordList.h"

#include <QtCore/QDataStream>

namespace {

// Files written by any build must read the same everywhere, so the stream
// format is pinned instead of following the Qt library's default.
void applyFormat(QDataStream& stream)
{
    stream.setVersion(QDataStream::Qt_5_5);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
}

} // namespace

KStatisticsRecordList::KStatisticsRecordList() = default;

KStatisticsRecordList::KStatisticsRecordList(qint64 unixTime)
    : time(QDateTime::fromSecsSinceEpoch(qint64(quint32(quint64(unixTime))), Qt::LocalTime))
{
}

KStatisticsRecordList::~KStatisticsRecordList() = default;

QByteArray KStatisticsRecordList::toByteArray() const
{
    QByteArray content;
    QDataStream stream(&content, QIODevice::WriteOnly);
    applyFormat(stream);
    stream << qint32(records.size());
    for (const KStatisticsRecord& record : records)
        record.toByteArray(stream);
    stream << time;
    return content;
}

bool KStatisticsRecordList::fromByteArray(const QByteArray& content)
{
    records.clear();
    QDataStream stream(content);
    applyFormat(stream);
    qint32 count = 0;
    stream >> count;
    // The count is never trusted: records are built only while whole ones
    // are there to read, so a short or foreign content cannot make us loop or
    // allocate by the announced number.
    for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        KStatisticsRecord record;
        record.fromByteArray(stream);
        if (stream.status() != QDataStream::Ok)
            break;
        records.append(record);
    }
    // A time spec Qt does not know is read without complaint but makes the
    // time crash Qt when it is written again: refuse it here. In this stream
    // format the time is a 64-bit day, a 32-bit time of day, then the time spec.
    const qint64 specAt = stream.device()->pos() + 8 + 4;
    if (stream.status() == QDataStream::Ok && specAt < content.size() && quint8(content.at(int(specAt))) > Qt::TimeZone) {
        time = QDateTime();
        return false;
    }
    QDateTime listTime;
    stream >> listTime;
    if (stream.status() != QDataStream::Ok) {
        time = QDateTime();
        return false;
    }
    time = listTime;
    return true;
}
