#include "KStatsdClient.h"

#include "KException.h"
#include "KSocketClient.h"
#include "KStatsdeAggregatorBase.h"

#include <algorithm>

#include <sys/uio.h>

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
    _conn.reset(new KSocketClient(KDaemonPeer::Statsd));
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

void KStatsdClient::newBlock(size_t bytes)
{
    if (_blocksInUse > 0) {
        Block& last = _blocks[_blocksInUse - 1];
        last.used = last.size - _blockRoom;
    }
    // A kept block of the size serves again; a frame larger than a block
    // gets one of its own.
    if (_blocksInUse == _blocks.size() || _blocks[_blocksInUse].size < bytes) {
        const size_t size = std::max(BlockBytes, bytes);
        Block block{std::unique_ptr<char[]>(new char[size]), size, 0};
        if (_blocksInUse == _blocks.size())
            _blocks.push_back(std::move(block));
        else
            _blocks[_blocksInUse] = std::move(block);
    }
    Block& block = _blocks[_blocksInUse++];
    _blockEnd = block.bytes.get();
    _blockRoom = block.size;
}

void KStatsdClient::dropBatch()
{
    _messages.clear();
    _framesCount = 0;
    _blocksInUse = 0;
    _blockEnd = nullptr;
    _blockRoom = 0;
    if (_blocks.size() > KeptBlocks)
        _blocks.resize(KeptBlocks);
    // Nor the block of one large frame.
    for (Block& block : _blocks)
        if (block.size > BlockBytes)
            block = Block{nullptr, 0, 0};
}

void KStatsdClient::doSend(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream)
{
    kDebug2(stream) << "Aggregating" << _messages.size() << "messages";
    aggregator.process(_messages, stream);
    kDebug2(stream) << "After aggregation, we now have" << _messages.size() + _framesCount << "messages";
    kDebug1(stream) << "Sending" << _messages.size() + _framesCount << "messages to statsd server...";
    if (!KDebug::isSuppressed(stream, KDebug::KDBG3)) {
        for (const KMessagePtr& message : _messages)
            kDebug3(stream) << "Sending:" << message->toString();
        if (_framesCount)
            kDebug3(stream) << "Sending:" << _framesCount << "messages in frame form";
    }
    if (_blocksInUse > 0) {
        Block& last = _blocks[_blocksInUse - 1];
        last.used = last.size - _blockRoom;
    }
    // Most batches fit a few blocks: their pieces need no allocation.
    iovec few[8];
    std::vector<iovec> many;
    iovec* pieces = few;
    if (_blocksInUse > sizeof(few) / sizeof(few[0])) {
        many.resize(_blocksInUse);
        pieces = many.data();
    }
    for (size_t i = 0; i < _blocksInUse; ++i)
        pieces[i] = iovec{_blocks[i].bytes.get(), _blocks[i].used};
    // The send's own deadline bounds the write: no second reading of the
    // clock to turn it into a timeout and back.
    _conn->writeMessages(_messages, pieces, int(_blocksInUse), _framesCount, _deadline);
    kDebug1(stream) << "Messages sent successfully!";
}

void KStatsdClient::send(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream)
{
    if (isEmpty())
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
            kDebug1(stream) << "No time left to reconnect; dropping" << _messages.size() + _framesCount << "messages";
            dropBatch();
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
    dropBatch();
}

void KStatsdClient::clear(KDebug::StreamId stream)
{
    kDebug2(stream) << "Clearing aggregated messages";
    dropBatch();
}
