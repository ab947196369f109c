#ifndef KMEVENTPROCESSORDATABASE_H
#define KMEVENTPROCESSORDATABASE_H

#include "AggResultData.h"
#include "KMEvent.h"
#include "KMEventsStats.h"
#include "KMProcessor.h"
#include "KMRequest.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSet>

#include <ctime>
#include <memory>

class AggResultData;
class KMDbInitData;
class KMEventDBHandler;
class KMEventsReport;

/// Writes every event of a report by its aggregation verdict through the
/// event writer, and owns the transaction policy: a transaction begins with
/// the first write after a commit and is committed every COMMIT_EVERY events
/// and at every finalize. The events of the open transaction are kept (as
/// copies) until committed: when a write fails, the transaction is rolled back
/// and its other events are written again without the failing one, so one bad
/// event never loses the batch nor leaves rows of its own, and no event pays
/// for a savepoint. While the database cannot be written the events wait, with
/// the events that come after them, for the next batch or retry. Issue
/// commands go to the writer.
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
    /// `begin` false: only the waiting events are stored (no batch follows).
    bool prepareBatch(bool begin = true);
    /// Events that wait for the database to be writable again.
    bool hasWaitingEvents() const { return _waiting && !_held.isEmpty(); }
    int waitingEvents() const { return _waiting ? _held.size() : 0; }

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
    /// An event's writes as the chain handed them over, kept until committed.
    struct HeldWrite
    {
        KMEvent event;
        KMRequest request;
        AggResultData verdict;
        bool flush = false;
        // Handed on to the next stage already.
        bool passedOn = false;
        // The request row it used, so events of one request share the row
        // again when written anew.
        int requestId = -1;
    };
    void hold(const KMEventsReport* report, const AggResultData* aggResult, bool passedOn);
    void holdFlush(const AggResultData* aggResult, bool passedOn);
    QByteArray heldName(const HeldWrite& held) const;
    /// After a failed write (the event's index in the held events, or -1) or
    /// a failed begin or commit: the transaction is rolled back and the held
    /// events are written again in a new one. An event the database refuses
    /// is left out and logged as lost; one whose write ends the transaction
    /// again is left out once (a full disk). False when the database cannot be
    /// written: the held events wait.
    bool recover(const QString& error, int failed);
    /// Writes the held events but `skip` in one transaction and commits; on
    /// failure `failedAt` is the event whose write failed (-1: the
    /// transaction itself) and `error` the database's text.
    bool replay(const QSet<int>& skip, int& failedAt, QString& error);
    void rollbackTransaction();
    /// After a commit: nothing is held any more.
    void committed();
    /// A commit; false when it failed and was recovered from. `chain`: the
    /// next transaction begins with it (on MySQL).
    bool commitHeld(bool chain = false);

    KMEventDBHandler* _dbHandler;
    KMDbInitData* _dbInitData;
    KMDbInitData* _deploymentDbInitData;
    std::unique_ptr<KMDbInitData> _tracingDbInitData;
    int _numOfCommitRetries;
    int _writesInTransaction;
    // The events written since the last commit, then those waiting for the
    // database, in the order they came.
    QList<HeldWrite> _held;
    bool _waiting = false;
    bool _started;
    bool _dbVersionCheckPending;
    int _maxFuncArgValueSize;
};

#endif // KMEVENTPROCESSORDATABASE_H
