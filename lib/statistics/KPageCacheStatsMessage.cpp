/*
 * Carries one page-cache counter of one rule, as a stream body, as a frame or as a database row.
 * The three byte layouts in fromByteArray, toByteArray and appendToFrame list the same fields in
 * the same order and have to change together. The key of this message is _specificKey; the base
 * class's _key is neither sent nor copied here. Counters of one kind are added with sum, and store
 * writes the result.
 */
#include "KPageCacheStatsMessage.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDataStream>
#include <QtCore/QtEndian>

namespace {

// Texts of the message read as UTF-8 up to the first zero byte.
QString text(const QByteArray& bytes)
{
    // indexOf gives -1 when there is no zero byte, and then the whole array is used; "ab", a zero
    // byte and "cd" give "ab".
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

} // namespace

KPageCacheStatsMessage::KPageCacheStatsMessage() : KStatisticsMessage(kStatsMsgTypePageCache), _ruleId(0) {}

KPageCacheStatsMessage::~KPageCacheStatsMessage() = default;

void KPageCacheStatsMessage::fromByteArray(QDataStream& stream)
{
    // Unlike in the data-cache message, the time stamp comes last and the byte arrays sit between
    // the numbers, so one wrong length shifts the fields after it.
    stream >> _appId >> _nodeId >> _counterType >> _counterValue >> _ruleName >> _ruleId >> _specificKey >> _timestamp;
}

void KPageCacheStatsMessage::toByteArray(QDataStream& stream)
{
    stream << _appId << _nodeId << _counterType << _counterValue << _ruleName << _ruleId << _specificKey << _timestamp;
}

void KPageCacheStatsMessage::appendToFrame(QByteArray& frame)
{
    // As toByteArray's stream writes the body, without a stream.
    appendInt32(frame, getMessageType());
    // The frame may already hold earlier messages, so the place of the length field is remembered
    // relative to what is there now. The zero written next only reserves its four bytes.
    const int at = frame.size();
    appendInt32(frame, 0);
    appendInt32(frame, _appId);
    appendInt32(frame, _nodeId);
    appendInt32(frame, _counterType);
    appendInt64(frame, _counterValue);
    appendBytes(frame, _ruleName);
    appendInt64(frame, _ruleId);
    appendBytes(frame, _specificKey);
    appendInt64(frame, _timestamp);
    char length[4];
    // The length counts the body alone, without itself. In an empty frame, a 3-byte rule name and
    // a 5-byte key end at size 60 with the length at 4, giving 60 - 4 - 4 = 52, which is 44 + 8.
    qToBigEndian(qint32(frame.size() - at - 4), length);
    // Four bytes replace four, so the body behind them does not move.
    frame.replace(at, 4, length, 4);
}

void KPageCacheStatsMessage::sum(const QSharedPointer<KMessageBase>& other)
{
    const QSharedPointer<KPageCacheStatsMessage> message = other.dynamicCast<KPageCacheStatsMessage>();
    // Only the cast is checked, not the rule or key: the caller must pair messages that belong
    // together, for which getTypeIndentifier gives a text to compare.
    if (message)
        _counterValue += message->_counterValue;
}

QString KPageCacheStatsMessage::getTypeIndentifier() const
{
    // One pass: the key may itself hold "%1" or "%4".
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QString::number(_counterType), QString::number(_ruleId), text(_specificKey), QString::number(_appId));
}

void KPageCacheStatsMessage::copy(const QSharedPointer<KMessageBase>& other)
{
    const QSharedPointer<KPageCacheStatsMessage> message = other.dynamicCast<KPageCacheStatsMessage>();
    if (!message)
        return;
    // A message of another class leaves this one unchanged, because the return above comes before
    // the first assignment.
    _dbId = message->_dbId;
    _appId = message->_appId;
    _nodeId = message->_nodeId;
    _counterType = message->_counterType;
    _counterValue = message->_counterValue;
    _timestamp = message->_timestamp;
    _ruleName = message->_ruleName;
    _specificKey = message->_specificKey;
    _ruleId = message->_ruleId;
}

QString KPageCacheStatsMessage::toString() const
{
    // The multi-argument form fills the places in one pass, so a percent sign in the rule name or
    // key is not taken for a place.
    return QStringLiteral("Page Cache Message: {CounterType: %1, CounterValue: %2, RuleName: %3, Key: %4, AppID: %5}")
        .arg(QString::number(_counterType), QString::number(_counterValue), text(_ruleName), text(_specificKey),
             QString::number(_appId));
}

void KPageCacheStatsMessage::store(KDbConnectionPtr connection, const QString& table, qint64 interval,
                                   KDebug::StreamId stream)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    // The row names the rule by its id only; rule name, specific key and node id are not stored.
    // The table name is inserted as text, since it cannot be bound.
    query.prepare(QStringLiteral("replace into %1 (id, entry_type_id, rule_id, app_id, counter_value, from_time, "
                                 "until_time) values (NULL, :entry_type_id, :rule_id, :app_id, :counter_value, "
                                 ":from_time, :until_time)")
                      .arg(table));
    query.bindValue(QStringLiteral(":entry_type_id"), qint32(_counterType));
    query.bindValue(QStringLiteral(":rule_id"), qint64(_ruleId));
    query.bindValue(QStringLiteral(":app_id"), qint32(_appId));
    query.bindValue(QStringLiteral(":counter_value"), qint64(_counterValue));
    query.bindValue(QStringLiteral(":from_time"), qint64(_timestamp));
    query.bindValue(QStringLiteral(":until_time"), qint64(_timestamp + interval));
    query.execWithRetries(stream, 10);
}
