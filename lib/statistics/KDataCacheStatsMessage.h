#ifndef KDATACACHESTATSMESSAGE_H
#define KDATACACHESTATSMESSAGE_H

#include "KStatisticsMessage.h"

#include <QtCore/QtEndian>

/// One counted data-cache event. Body (big-endian): cache type, application
/// id, node id, counter type (32-bit each), counter value, time stamp (64-bit
/// each), key as a byte array: 36 bytes and the key's.
class KDataCacheStatsMessage : public KStatisticsMessage
{
public:
    enum eCacheType
    {
        kCacheTypeNA = -1,
        kCacheTypeShm = 0,
        kCacheTypeDisk = 1
    };
    enum eCounterType
    {
        kUnknown = -1,
        kHit = 0,
        kMiss = 1,
        kCacheCleared = 2,
        kMissCost = 3,
        kStore = 4,
        kCacheClearedShmFull = 5,
        kRequestTimeWithCache = 6,
        kRequestCount = 7,
        kUniqueRequestCount = 8,
        kUniqueRequestTimeWithCache = 9
    };

    KDataCacheStatsMessage();
    ~KDataCacheStatsMessage() override;

    void fromByteArray(QDataStream& stream) override;
    void toByteArray(QDataStream& stream) override;
    void appendToFrame(QByteArray& frame) override;
    int frameSize() const override;
    int writeFrame(char* out) const override;
    void sum(const QSharedPointer<KMessageBase>& other) override;
    QString getTypeIndentifier() const override;
    void copy(const QSharedPointer<KMessageBase>& other) override;
    QString toString() const override;
    void store(KDbConnectionPtr connection, const QString& table, qint64 interval, KDebug::StreamId stream) override;

    /// The bytes writeFrame writes for a key of `keyBytes`.
    static constexpr int frameSizeFor(int keyBytes) { return 44 + keyBytes; }
    /// Writes the frame form of a message with these fields, as writeFrame
    /// does; a null `key` is a null key. Inline: a cache call writes one.
    static void writeFrameOf(char* out, qint32 cacheType, qint32 appId, qint32 nodeId, qint32 counterType,
                             qint64 counterValue, qint64 timestamp, const char* key, int keyBytes)
    {
        qToBigEndian(qint32(kStatsMsgTypeDataCache), out);
        qToBigEndian(qint32(36 + keyBytes), out + 4);
        qToBigEndian(cacheType, out + 8);
        qToBigEndian(appId, out + 12);
        qToBigEndian(nodeId, out + 16);
        qToBigEndian(counterType, out + 20);
        qToBigEndian(counterValue, out + 24);
        qToBigEndian(timestamp, out + 32);
        qToBigEndian(key ? qint32(keyBytes) : qint32(-1), out + 40);
        if (keyBytes > 0)
            copyKeyBytes(out + 44, key, size_t(keyBytes));
    }

    const qint32& getCacheType() const { return _cacheType; }
    void setCacheType(const qint32& cacheType) { _cacheType = cacheType; }

private:
    qint32 _cacheType;
};

#endif // KDATACACHESTATSMESSAGE_H
