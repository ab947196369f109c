#ifndef KPAGECACHESTATSMESSAGE_H
#define KPAGECACHESTATSMESSAGE_H

#include "KStatisticsMessage.h"

/// One counted page-cache event of one rule. Body (big-endian): application
/// id, node id, counter type (32-bit each), counter value (64-bit), rule name
/// (byte array), rule id (64-bit), specific key (byte array), time stamp
/// (64-bit): 44 bytes and the two byte arrays'.
class KPageCacheStatsMessage : public KStatisticsMessage
{
public:
    enum eCounterType
    {
        kMatchRequest = 0,
        kHit = 1,
        kMiss = 2,
        kTimeSaved = 3
    };

    KPageCacheStatsMessage();
    ~KPageCacheStatsMessage() override;

    void fromByteArray(QDataStream& stream) override;
    void toByteArray(QDataStream& stream) override;
    void appendToFrame(QByteArray& frame) override;
    void sum(const QSharedPointer<KMessageBase>& other) override;
    QString getTypeIndentifier() const override;
    void copy(const QSharedPointer<KMessageBase>& other) override;
    QString toString() const override;
    void store(KDbConnectionPtr connection, const QString& table, qint64 interval, KDebug::StreamId stream) override;

    const QByteArray& getRuleName() const { return _ruleName; }
    void setRuleName(const QByteArray& name) { _ruleName = name; }
    const QByteArray& getSpecificKey() const { return _specificKey; }
    void setSpecificKey(const QByteArray& key) { _specificKey = key; }
    qint64 getRuleId() const { return _ruleId; }
    void setRuleId(qint64 id) { _ruleId = id; }

private:
    QByteArray _ruleName;
    QByteArray _specificKey;
    qint64 _ruleId;
};

#endif // KPAGECACHESTATSMESSAGE_H
