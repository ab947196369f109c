#ifndef KSTATSDCLIENT_H
#define KSTATSDCLIENT_H

#include "KDebug.h"
#include "KMessageBase.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QString>

#include <memory>
#include <vector>

class KSocketClient;
class KStatsdeAggregatorBase;

/// The per-process batch of statistics messages and its connection to the
/// statistics daemon: one frame per send, the connection kept across sends.
///
/// A send is bounded by deadlineMs() in all (connect, write and the one
/// retry): when the daemon stalls, the batch is dropped rather than hold the
/// request any longer.
class KStatsdClient
{
public:
    KStatsdClient();
    virtual ~KStatsdClient();

    void setConnectionString(const QString& connectionString) { _connectionString = connectionString; }
    const QString& getConnectionString() const { return _connectionString; }
    void add(const KMessagePtr& message) { _messages.append(message); }
    /// Room for one message of `bytes` in its frame form (type, length,
    /// body), to be written there by the caller: for one that adds many
    /// small messages, which then cost no object each. Such messages go after
    /// the added ones and pass no aggregator.
    char* appendFrame(size_t bytes)
    {
        if (bytes > _blockRoom)
            newBlock(bytes);
        char* out = _blockEnd;
        _blockEnd += bytes;
        _blockRoom -= bytes;
        ++_framesCount;
        return out;
    }
    int framesCount() const { return _framesCount; }
    /// Room for `count` messages in all, for a caller about to add many.
    void reserve(int count) { _messages.reserve(count); }
    bool isEmpty() const { return _messages.isEmpty() && _framesCount == 0; }
    const KMessageList& messages() const { return _messages; }
    bool isConnected() const { return bool(_conn); }

    /// Lets the aggregator rewrite the batch and writes it as one frame; no
    /// failure leaves this call. The batch stays when no connection could be
    /// made and is emptied after a write, successful or not.
    void send(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream);
    void clear(KDebug::StreamId stream);

    void setDeadlineMs(qint64 ms) { _deadlineMs = ms; }
    qint64 deadlineMs() const { return _deadlineMs; }
    static constexpr qint64 DefaultDeadlineMs = 1000;

private:
    bool doConnect(KDebug::StreamId stream);
    void doSend(KStatsdeAggregatorBase& aggregator, KDebug::StreamId stream);
    /// Gives the connection what is left of the send's deadline.
    void applyDeadline();
    /// Starts a block with room for `bytes` at least: the frames grow in
    /// blocks, none copied as they grow, and go out as they lie.
    void newBlock(size_t bytes);
    /// Empties the batch; it keeps KeptBlocks blocks of BlockBytes, so that
    /// one large request does not hold its memory for the process's life.
    void dropBatch();
    static constexpr size_t BlockBytes = 16 * 1024;
    static constexpr size_t KeptBlocks = 4;
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        size_t size;
        size_t used;
    };

    KMessageList _messages;
    std::vector<Block> _blocks;
    size_t _blocksInUse = 0;
    char* _blockEnd = nullptr;
    size_t _blockRoom = 0;
    int _framesCount = 0;
    qint64 _lastSendTimestamp;
    qint64 _interval;
    QString _connectionString;
    std::unique_ptr<KSocketClient> _conn;
    qint64 _deadlineMs;
    QDeadlineTimer _deadline;
};

#endif // KSTATSDCLIENT_H
