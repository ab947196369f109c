#ifndef KEVENTDMGR_H
#define KEVENTDMGR_H

#include "KMMapAllocator.h"
#include "KMutex.h"
#include "KThread.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class EventdStatusReporter;
class KEventdConfig;
class KMDbInitData;
class KMEventProcessorAggregate;
class KMEventProcessorDatabase;
class KMEventProcessorUnserialize;
class KMNetworkServer;
class KMProcessorReloadConfigurationContext;
template <typename T> class KMQueue;
struct KMEventsStats;

/// The event daemon's manager: builds the socket server with the events and
/// commands listeners, the processing chain and the report consumer; runs
/// them; takes them down in order. One instance per process, never deleted.
///
/// Reports enter the chain on the consumer thread, commands on the socket
/// thread; one lock keeps them apart for a whole batch or a whole command,
/// since the stages are not safe for concurrent use.
class KEventdMgr
{
public:
    /// Queues raw reports within a byte budget; one thread takes them in
    /// batches, runs each through the chain and ends each batch with a
    /// finalising pass.
    class ReceivedEventsReportQueueHandler : public KThread
    {
    public:
        ReceivedEventsReportQueueHandler(KEventdMgr* mgr, quint64 maxQueueSize, quint64 flushInterval);
        ~ReceivedEventsReportQueueHandler() override;

        /// Socket thread: queues the report, or drops it when the budget is used up.
        void receiveEventsReport(const QByteArray& report);
        void run() override;
        void requestStop();

        quint64 currentQueueSize();

    private:
        /// Under the chain lock: reconnects when asked to, opens the batch's
        /// transaction and runs every report through the chain. False when
        /// the database cannot be written: nothing entered the chain.
        bool processBatch(const QList<QByteArray>& batch);
        bool dbWaiting() const;
        void statisticsTick();
        void release(quint64 bytes);

        KEventdMgr* _mgr;
        std::atomic<bool> _stop;
        KMQueue<QByteArray>* _queue;
        quint64 _maxQueueSize;
        quint64 _currentQueueSize;
        bool _queueFullReported;
        // Refused in the current full period, told at WARNING when it ends.
        quint64 _droppedInPeriod = 0;
        quint64 _droppedBytesInPeriod = 0;
        int _failedReconnects = 0;
        // Bytes of reports whose events wait in the database stage.
        quint64 _waitingBytes = 0;
        KMutex _sizeMutex;
        quint64 _flushInterval;
    };

    /// Builds the manager and its daemon; takes ownership of the configuration.
    static void init(KEventdConfig* config);
    /// Throws KException "EventdMgr has not been initialized" before init.
    static KEventdMgr* getInstance();

    /// Stamps the collector start, starts the chain, the consumer, the status
    /// channel and the sockets, then waits on the main thread until stopped.
    /// False when the start-up failed (logged at ERROR): what it had started
    /// by then (the consumer, the chain's threads, the status channel) is
    /// stopped and waited for first.
    bool startup();
    /// The ordered stop: sockets (which read what peers already wrote),
    /// consumer (which processes everything queued: the queue's byte budget
    /// bounds it), flush and finalise passes, chain, status channel, databases.
    void shutdown();

    void receiveEventsReport(const QByteArray& report);
    /// Consumer thread: one report through the chain; `lastInBatch` adds the
    /// finalising pass.
    void processEventsReport(const QByteArray& report, bool lastInBatch);
    /// Socket thread: carries out one command; failures are only logged.
    void recieveCommand(QByteArray command);
    void doDeleteAllEvents();
    void reconnectToDb();
    void enableReconnectToDbFlag(bool enable) { _reconnectToDb = enable; }
    bool reconnectToDbFlag() const { return _reconnectToDb; }
    /// Consumer thread: one statistics pass for the interval starting at `from`.
    void updateStatistics(qint64 from);

    const KEventdConfig* config() const { return _config; }

    /// The aggregation key of a stored event: 32 hexadecimal characters.
    static bool isValidAggKey(const QByteArray& key);
    /// The chain's settings from a configuration, at start and for every
    /// reload: aggregation switched off when the directives say so. The two
    /// database descriptions are new; the caller keeps them alive.
    static KMProcessorReloadConfigurationContext* reloadContext(const KEventdConfig& config);

private:
    explicit KEventdMgr(KEventdConfig* config);
    KEventdMgr(const KEventdMgr&) = delete;
    KEventdMgr& operator=(const KEventdMgr&) = delete;

    void construct(KEventdConfig* config);
    /// Owns the descriptions of a context: the chain and the database
    /// registry keep pointers to them until the next reconnect.
    void keepDescriptions(const KMProcessorReloadConfigurationContext& context);
    void stampCollectorStart();
    void runChain(int processingType, bool clearDb = true);

    KMEventProcessorDatabase* _dbProcessor;
    KMEventProcessorAggregate* _aggProcessor;
    std::atomic<bool> _reconnectToDb;
    KMNetworkServer* _networkServer;
    KMEventProcessorUnserialize* _firstProcessor;
    QByteArray _nodeId;
    KEventdConfig* _config;
    ReceivedEventsReportQueueHandler _reportsQueueHandler;
    KMMapAllocator _uptimeShm;
    qint64* _uptimeTimestamp;
    EventdStatusReporter* _statusReporter;

    /// Held by the consumer for a batch and by the socket thread for a command.
    KMutex _chainMutex;
    std::thread _pollThread;
    std::atomic<bool> _stopped;
    /// The chain has its databases; set once, on the main thread.
    std::atomic<bool> _started;
    QMap<qint64, KMEventsStats>* _latestStats;
    std::vector<std::unique_ptr<KMDbInitData>> _descriptions;

    static KEventdMgr* theEventdMgr;
};

#endif // KEVENTDMGR_H
