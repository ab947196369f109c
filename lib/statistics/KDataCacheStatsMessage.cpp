/*
 * Carries one data-cache counter from the process that counts it to a database row. The body can
 * be written through a stream or straight into a frame, which puts the message type and body
 * length in front; both forms must give the same body bytes, since fromByteArray reads one layout.
 * Messages of one kind can be added up with sum before store writes the total.
 */
#include "KDataCacheStatsMessage.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDataStream>
#include <QtCore/QtEndian>

#include <cstring>


KDataCacheStatsMessage::KDataCacheStatsMessage() : KStatisticsMessage(kStatsMsgTypeDataCache), _cacheType(kCacheTypeShm) {}

KDataCacheStatsMessage::~KDataCacheStatsMessage() = default;

void KDataCacheStatsMessage::fromByteArray(QDataStream& stream)
{
    // The field order is the wire layout: it must match toByteArray and the fixed offsets in
    // writeFrameOf. The database id does not travel, so it keeps its value here.
    stream >> _cacheType >> _appId >> _nodeId >> _counterType >> _counterValue >> _timestamp >> _key;
}

void KDataCacheStatsMessage::toByteArray(QDataStream& stream)
{
    stream << _cacheType << _appId << _nodeId << _counterType << _counterValue << _timestamp << _key;
}

void KDataCacheStatsMessage::appendToFrame(QByteArray& frame)
{
    // Frames with keys of up to 84 bytes are built on the stack; a 100-byte key needs 144 bytes
    // and takes the heap buffer below. The 44 bytes are type and length (8), four 32-bit fields
    // (16), two 64-bit fields (16) and the key length (4).
    char bytes[44 + 84];
    const int size = frameSize();
    if (size <= int(sizeof(bytes))) {
        frame.append(bytes, writeFrame(bytes));
        return;
    }
    // Can stay uninitialized because writeFrame fills all of the size bytes.
    QByteArray whole(size, Qt::Uninitialized);
    frame.append(whole.data(), writeFrame(whole.data()));
}

int KDataCacheStatsMessage::frameSize() const
{
    return 44 + _key.size();
}

int KDataCacheStatsMessage::writeFrame(char* out) const
{
    // Only an empty key can be null: most messages skip the (called) check.
    const int keyBytes = _key.size();
    // QDataStream writes a null byte array as length -1 and an empty one as 0, so the frame has to
    // keep the two apart. Both take 44 bytes.
    const bool nullKey = keyBytes == 0 && _key.isNull();
    writeFrameOf(out, _cacheType, _appId, _nodeId, _counterType, _counterValue, _timestamp,
                 nullKey ? nullptr : _key.constData(), keyBytes);
    return frameSizeFor(keyBytes);
}

void KDataCacheStatsMessage::sum(const QSharedPointer<KMessageBase>& other)
{
    // Only like messages are summed; anything else adds nothing.
    const QSharedPointer<KDataCacheStatsMessage> message = other.dynamicCast<KDataCacheStatsMessage>();
    if (message)
        _counterValue += message->_counterValue;
}

QString KDataCacheStatsMessage::getTypeIndentifier() const
{
    // A shared-memory miss of application 5 gives "0.1.5". Node, key and time stamp are not part
    // of it.
    return QStringLiteral("%1.%2.%3").arg(_cacheType).arg(_counterType).arg(_appId);
}

void KDataCacheStatsMessage::copy(const QSharedPointer<KMessageBase>& other)
{
    const QSharedPointer<KDataCacheStatsMessage> message = other.dynamicCast<KDataCacheStatsMessage>();
    if (!message)
        return;
    // The database id is copied too, although the byte form leaves it out. The message type needs
    // no copy, as the cast has shown both to be of this class.
    _dbId = message->_dbId;
    _cacheType = message->_cacheType;
    _appId = message->_appId;
    _nodeId = message->_nodeId;
    _counterType = message->_counterType;
    _counterValue = message->_counterValue;
    _timestamp = message->_timestamp;
    _key = message->_key;
}

QString KDataCacheStatsMessage::toString() const
{
    return QStringLiteral("Data Cache Message: {CounterType: %1, CounterValue: %2, CacheType: %3, AppID: %4}")
        .arg(_counterType)
        .arg(_counterValue)
        .arg(_cacheType)
        .arg(_appId);
}

void KDataCacheStatsMessage::store(KDbConnectionPtr connection, const QString& table, qint64 interval,
                                   KDebug::StreamId stream)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    // The table name goes in as text because a placeholder cannot stand for an identifier, so it
    // must come from the program's own settings. Node id and key are not stored.
    query.prepare(QStringLiteral("replace into %1 (id, entry_type_id, app_id, cache_type, counter_value, from_time, "
                                 "until_time) values (NULL, :entry_type_id, :app_id, :cache_type, :counter_value, "
                                 ":from_time, :until_time)")
                      .arg(table));
    query.bindValue(QStringLiteral(":entry_type_id"), qint32(_counterType));
    query.bindValue(QStringLiteral(":app_id"), qint32(_appId));
    query.bindValue(QStringLiteral(":cache_type"), qint32(_cacheType));
    query.bindValue(QStringLiteral(":counter_value"), qint64(_counterValue));
    query.bindValue(QStringLiteral(":from_time"), qint64(_timestamp));
    // The row covers one interval from the time stamp: 1200 with an interval of 60 ends at 1260.
    query.bindValue(QStringLiteral(":until_time"), qint64(_timestamp + interval));
    query.execWithRetries(stream, 10);
}
