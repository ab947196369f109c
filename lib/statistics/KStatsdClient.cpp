#include "KStatsdClient.h"

#include "KException.h"
#include "KSocketClient.h"
#include "KStatsdeAggregatorBase.h"

KStatsdClient::KStatsdClient() : _lastSendTimestamp(0), _interval(60), _deadlineMs(DefaultDeadlineMs)
{
    KSocketBase::initialize();
}

KStatsdClient::~KStatsdClient() = default;

void KStatsdClient::applyDeadline()
{
    if (_conn)
        _conn->setTimeoutMs(std::max<qint64>(1, _deadline.remainingTime()));
}

bool KStatsdClient::doConnect(KDebug::StreamId stream)
{
    if (_conn)
        return true;
    kDebug1(stream) << "Establishing connection to statsd daemon...";
    _conn.reset(new KSocketClient);
    applyDeadline();
    try {
        _conn->connect(_connectionString, stream);
    } catch (const KException& e) {
        kDebug1(stream) << "Failed to connect to:" << _connectionString << "." << e.what();
        _conn.reset();
        return false;
    }
    kDebug1(stream) << "Connection established successfully!";
    return true;
}

void KStatsdClient::doSend(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream)
{
    kDebug2(stream) << "Aggregating" << _messages.size() << "messages";
    aggregator.process(_messages, stream);
    kDebug2(stream) << "After aggregation, we now have" << _messages.size() << "messages";
    kDebug1(stream) << "Sending" << _messages.size() << "messages to statsd server...";
    if (!KDebug::isSuppressed(stream, KDebug::KDBG3))
        for (const KMessagePtr& message : _messages)
            kDebug3(stream) << "Sending:" << message->toString();
    applyDeadline();
    _conn->writeMessages(_messages);
    kDebug1(stream) << "Messages sent successfully!";
}

void KStatsdClient::send(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream)
{
    if (_messages.isEmpty())
        return;
    _deadline = _deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(_deadlineMs);
    if (!doConnect(stream))
        return;
    try {
        doSend(aggregator, stream);
    } catch (const KException& first) {
        kDebug1(stream) << "Failed to write message." << first.what();
        _conn.reset();
        if (_deadline.hasExpired()) {
            // A daemon that took the whole deadline gets no second chance in
            // this request: the request goes on without its statistics.
            kDebug1(stream) << "No time left to reconnect; dropping" << _messages.size() << "messages";
            _messages.clear();
            return;
        }
        kDebug1(stream) << "Attempting to reconnect...";
        if (!doConnect(stream))
            return;
        try {
            doSend(aggregator, stream);
        } catch (const KException& second) {
            kDebugWarning(stream) << "Failed to write message (#2)." << second.what();
            _conn.reset();
        }
    }
    _messages.clear();
}

void KStatsdClient::clear(KDebug::StreamId stream)
{
    kDebug2(stream) << "Clearing aggregated messages";
    _messages.clear();
}
