#ifndef KMEVENTPROCESSORDATABASE_H
#define KMEVENTPROCESSORDATABASE_H

#include "KMEventsStats.h"
#include "KMProcessor.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <ctime>
#include <memory>

class AggResultData;
class KMDbInitData;
class KMEventDBHandler;
class KMEventsReport;

/// Writes every event of a report by its aggregation verdict through the
/// event writer, and owns the transaction policy: a transaction begins with
/// the first write after a commit and is committed every COMMIT_EVERY events
/// and at every finalize. Each event's writes sit in a savepoint, so a
/// failing event is dropped alone. Issue commands go to the writer.
class KMEventProcessorDatabase : public KMProcessor
{
public:
    static const int COMMIT_EVERY = 500;

    KMEventProcessorDatabase(const QByteArray& nodeId, KMProcessor* next);
    ~KMEventProcessorDatabase() override;

    void process(KMProcessorContext* context) override;
    /// Connects (throws KException when that fails) and starts the writer.
    void startup(KMProcessorContext* context) override;
    /// Lets the writer go and closes every database, then passes the
    /// shutdown on so later stages can stop their threads.
    void shutdown(KMProcessorContext* context) override;
    void reloadConfiguration(KMProcessorReloadConfigurationContext* context) override;
    void processFinalize(KMEventProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
    void processFlush(KMEventProcessorContext* context) override;
    void processClearCaching(KMEventProcessorContext* context) override;
    // The issue commands are handed on after the database work, so the
    // actions stage can forget the issues too.
    void processUpdateIssue(KMEventProcessorContext* context) override;
    void processUpdateIssues(KMEventProcessorContext* context) override;
    void processDeleteIssue(KMEventProcessorContext* context) override;
    void processDeleteIssues(KMEventProcessorContext* context) override;
    void processDeleteIssueFromCache(KMEventProcessorContext* context) override;

    virtual bool connectToDb();
    virtual void reConnectToDb();
    /// Reconnects once, without waiting for an unreachable server; throws
    /// KException when the monitor database cannot be opened.
    void reconnectWithoutWaiting();
    /// Before a batch enters the chain: the batch's transaction is open on a
    /// live connection (one new connection is tried at once). False, logged,
    /// when the database cannot be written: the batch must wait, since the
    /// stages before this one take each event into account only once.
    bool prepareBatch();

    void setNodeId(const QByteArray& nodeId);
    QList<KMEventsStats> getCountByType(time_t from, time_t to);

    KMEventDBHandler* getDbHandler() const { return _dbHandler; }
    int getWritesInTransaction() const { return _writesInTransaction; }

private:
    void writeEventToDb(KMEventsReport* report, const AggResultData* aggResult);
    void insertEventToDb(KMEventsReport* report);
    void updateEventToDbAtReportingPoint(KMEventsReport* report, const AggResultData* aggResult);
    void updateEventToDbAtTtlElapsed(KMEventsReport* report, const AggResultData* aggResult);
    void updateEventToDbForTracing(KMEventsReport* report);
    /// Rolls the whole open transaction back and forgets what it wrote; each
    /// event it held is logged as lost, with the database's error.
    void rollbackBatch(const QString& error);
    /// After a commit: nothing is held any more.
    void committed();

    KMEventDBHandler* _dbHandler;
    KMDbInitData* _dbInitData;
    KMDbInitData* _deploymentDbInitData;
    std::unique_ptr<KMDbInitData> _tracingDbInitData;
    int _numOfCommitRetries;
    int _writesInTransaction;
    // The events with rows in the open transaction, as the loss lines name them.
    QList<QByteArray> _writtenInTransaction;
    bool _started;
    bool _reconnectToMySql;
    bool _dbVersionCheckPending;
    int _maxFuncArgValueSize;
};

#endif // KMEVENTPROCESSORDATABASE_H
