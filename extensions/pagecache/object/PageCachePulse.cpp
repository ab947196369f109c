#include "PageCachePulse.h"

#include "KPageCacheStatsMessage.h"
#include "KStatsdeAggregatorBase.h"
#include "PageCacheCompression.h"
#include "kovo_config.h"
#include "kovo_request.h"

#include <QtCore/QDateTime>

bool PageCachePulse::_initialised = false;

PageCachePulse::PageCachePulse() : _appId(-1) {}

PageCachePulse::~PageCachePulse() = default;

PageCachePulse& PageCachePulse::instance()
{
    static PageCachePulse pulse;
    return pulse;
}

void PageCachePulse::initialise(const KovoServerInfo& info)
{
    if (_initialised)
        return;
    const KDebug::StreamId log = pageCacheLogStream();
    KLOG(log, KDebug::KDBG1) << "Initialising PageCache Pulse.";
    const char* configured = kovo_get_statsd_connection_string();
    QString connection = QString::fromLocal8Bit(configured ? configured : "");
    connection.replace(QLatin1String("KOVO_PREFIX"), info.getRoot());
    instance().setKovoServerInfo(info);
    instance()._client.setConnectionString(connection);
    KLOG(log, KDebug::KDBG1) << "Connection string set to:" << connection;
    _initialised = true;
}

void PageCachePulse::requestInit(qint32 appId)
{
    _timer.reset();
    _appId = appId;
}

void PageCachePulse::add(int counterType, qint64 ruleId, const QString& ruleName, const QByteArray& specificKey,
                         qint64 value, bool withNode)
{
    QSharedPointer<KPageCacheStatsMessage> message(new KPageCacheStatsMessage());
    message->setCounterType(counterType);
    message->setCounterValue(value);
    message->setRuleId(ruleId);
    message->setRuleName(ruleName.toLocal8Bit());
    message->setSpecificKey(specificKey);
    message->setAppId(_appId);
    message->setTimestamp(QDateTime::currentSecsSinceEpoch());
    if (withNode)
        message->setNodeId(_serverInfo.getNodeId());
    addMessage(message);
}

void PageCachePulse::addMatchRequestMessage(qint64 ruleId, const QString& ruleName)
{
    if (!_initialised)
        return;
    KLOG(pageCacheLogStream(), KDebug::KDBG3) << "Adding POSSIBLE message";
    add(KPageCacheStatsMessage::kMatchRequest, ruleId, ruleName, QByteArray(), 1, false);
}

void PageCachePulse::addHit(qint64 ruleId, const QString& ruleName, const QString& specificKey)
{
    if (!_initialised)
        return;
    KLOG(pageCacheLogStream(), KDebug::KDBG3) << "Adding PageCache-Hit message";
    add(KPageCacheStatsMessage::kHit, ruleId, ruleName, specificKey.toLocal8Bit(), 1, true);
}

void PageCachePulse::addMiss(qint64 ruleId, const QString& ruleName)
{
    if (!_initialised)
        return;
    if (!_timer.isStarted())
        _timer.start();
    KLOG(pageCacheLogStream(), KDebug::KDBG3) << "Adding PageCache-Miss message";
    add(KPageCacheStatsMessage::kMiss, ruleId, ruleName, QByteArray(), 1, true);
}

void PageCachePulse::addTimeSaved(qint64 ruleId, const QString& ruleName, const QString& specificKey)
{
    if (!_initialised)
        return;
    KLOG(pageCacheLogStream(), KDebug::KDBG3) << "Adding PageCache-Time-Saved entry for rule:" << ruleName << ":"
                                              << specificKey;
    const qint64 ms = _timer.isStarted() ? _timer.elapsed() / 1000 : 0;
    add(KPageCacheStatsMessage::kTimeSaved, ruleId, ruleName, specificKey.toLocal8Bit(), ms, true);
}

void PageCachePulse::addMessage(const KMessagePtr& message)
{
    if (_initialised)
        _client.add(message);
}

void PageCachePulse::flush()
{
    if (!_initialised)
        return;
    const KDebug::StreamId log = pageCacheLogStream();
    if (kovo_is_internal_request()) {
        KLOG(log, KDebug::KDBG3) << "Page Cache Pulse is disabled for internal requests."
                                 << kovo_get_current_request_url();
        _client.clear(log);
        return;
    }
    if (_client.isEmpty()) {
        KLOG(log, KDebug::KDBG3) << "There are no messages to send to statsd";
        return;
    }
    KLOG(log, KDebug::KDBG3) << "Sending messages to statsd...";
    KStatsdeAggregatorBase aggregator;
    _client.send(aggregator, log);
    _client.clear(log);
    KLOG(log, KDebug::KDBG3) << "Sending messages to statsd...done";
}

void PageCachePulse::clear()
{
    if (!_initialised)
        return;
    KLOG(pageCacheLogStream(), KDebug::KDBG2) << "Clearing pulse data";
    _client.clear(pageCacheLogStream());
}
