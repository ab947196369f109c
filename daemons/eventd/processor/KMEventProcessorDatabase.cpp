#include "KMEventProcessorDatabase.h"

#include "AggResultData.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMDbConnector.h"
#include "KMDbInitData.h"
#include "KMEventDBHandler.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

#include <QtCore/QDataStream>
#include <QtCore/QSet>

#include <algorithm>

#include <cstdlib>

namespace
{
bool hasTrace(const KMEvent& e)
{
    return e.getTracingEventId() != -1 && !e.getTracingDumpFileName().isEmpty();
}

// The verdicts that write an event's rows; the others write nothing but,
// at most, a trace update.
bool writesSeveralRows(int verdict)
{
    return verdict == AR_FIRST_TIME || verdict == AR_TTL_ELAPSED || verdict == AR_REPORTING_POINT;
}

const char* verdictName(int verdict)
{
    switch (verdict) {
    case AR_FIRST_TIME:
        return "first time";
    case AR_REPORTING_POINT:
        return "reporting point";
    case AR_TTL_ELAPSED:
        return "time-to-live elapsed";
    case AR_FLUSHED:
        return "flush";
    default:
        return "aggregated";
    }
}
} // namespace

KMEventProcessorDatabase::KMEventProcessorDatabase(const QByteArray& nodeId, KMProcessor* next)
    : KMProcessor(next)
    , _dbHandler(new KMEventDBHandler(nodeId))
    , _dbInitData(nullptr)
    , _deploymentDbInitData(nullptr)
    , _numOfCommitRetries(5)
    , _writesInTransaction(0)
    , _started(false)
    , _dbVersionCheckPending(false)
    , _maxFuncArgValueSize(4096)
{
}

KMEventProcessorDatabase::~KMEventProcessorDatabase()
{
    delete _dbHandler;
    _dbHandler = nullptr;
}

void KMEventProcessorDatabase::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorDatabase");
}

void KMEventProcessorDatabase::startup(KMProcessorContext* context)
{
    _started = true;
    if (!connectToDb())
        throw KException("Eventd::starup() error: failed to connect to the database");
    _dbHandler->startup();
    KMProcessor::startup(context);
}

void KMEventProcessorDatabase::shutdown(KMProcessorContext* context)
{
    // Nothing is lost silently: what could not be stored by now is named.
    for (const HeldWrite& held : qAsConst(_held))
        kDebugWarning(MON_LOG) << "Event lost: the monitor database could not be written before the stop:"
                               << heldName(held);
    _held.clear();
    _waiting = false;
    // The writer's connection goes before the pools that own it.
    _dbHandler->shutdown();
    _writesInTransaction = 0;
    KMDatabase::instance()->releaseDb();
    KMProcessor::shutdown(context);
}

void KMEventProcessorDatabase::reloadConfiguration(KMProcessorReloadConfigurationContext* context)
{
    qint32 retries = _numOfCommitRetries;
    context->getDatabaseConfiguration(_dbInitData, retries);
    _numOfCommitRetries = retries;
    context->getDeploymentDatabaseConfiguration(_deploymentDbInitData, retries);
    if (_dbInitData)
        _tracingDbInitData.reset(new KMDbInitData(*_dbInitData));
    _maxFuncArgValueSize = context->getFuncArgvalueMaxSize();
    _dbHandler->clearCache();
    KMProcessor::reloadConfiguration(context);
}

bool KMEventProcessorDatabase::connectToDb()
{
    if (!_dbInitData || !_deploymentDbInitData || !_tracingDbInitData)
        return false;
    return KMDbConnector::connectToDb(_dbInitData, _deploymentDbInitData, _tracingDbInitData.get());
}

void KMEventProcessorDatabase::reConnectToDb()
{
    if (!_started)
        return;
    _dbHandler->shutdown();
    _writesInTransaction = 0;
    KMDatabase::instance()->releaseDb();
    connectToDb();
    _dbHandler->getConnection();
}

void KMEventProcessorDatabase::reconnectWithoutWaiting()
{
    if (!_started)
        return;
    _dbHandler->shutdown();
    _writesInTransaction = 0;
    KMDatabase::instance()->releaseDb();
    if (!_dbInitData || !_deploymentDbInitData || !_tracingDbInitData ||
        !KMDbConnector::connectToDb(_dbInitData, _deploymentDbInitData, _tracingDbInitData.get(), false))
        throw KException("The monitor database cannot be reached");
    _dbHandler->getConnection();
}

void KMEventProcessorDatabase::setNodeId(const QByteArray& nodeId)
{
    _dbHandler->setNodeId(nodeId);
}

QList<KMEventsStats> KMEventProcessorDatabase::getCountByType(time_t from, time_t to)
{
    kDebug2(MON_LOG) << "KMEventProcessorDatabase::getCountByType";
    return _dbHandler->getCountByType(qint64(from), qint64(to));
}

void KMEventProcessorDatabase::hold(const KMEventsReport* report, const AggResultData* aggResult, bool passedOn)
{
    HeldWrite held;
    held.event = report->getCurrentEvent();
    held.request = report->getRequest();
    held.verdict = *aggResult;
    held.passedOn = passedOn;
    _held.append(held);
}

void KMEventProcessorDatabase::holdFlush(const AggResultData* aggResult, bool passedOn)
{
    HeldWrite held;
    held.verdict = *aggResult;
    held.flush = true;
    held.passedOn = passedOn;
    _held.append(held);
}

QByteArray KMEventProcessorDatabase::heldName(const HeldWrite& held) const
{
    if (held.flush)
        return held.verdict.getAggKey() + " (flush)";
    return held.event.getAggKey() + " (" + verdictName(held.verdict.getResult()) + ")";
}

void KMEventProcessorDatabase::rollbackTransaction()
{
    if (_dbHandler->connection())
        _dbHandler->connection()->rollback();
    _writesInTransaction = 0;
    // The caches forget the rows that are gone.
    _dbHandler->forgetBatch();
}

void KMEventProcessorDatabase::committed()
{
    _writesInTransaction = 0;
    _held.clear();
}

bool KMEventProcessorDatabase::commitHeld(bool chain)
{
    if (!_dbHandler->connection() || !_dbHandler->connection()->isInTransaction()) {
        committed();
        return true;
    }
    try {
        if (chain)
            _dbHandler->commitAndChain(_numOfCommitRetries);
        else
            _dbHandler->commit(_numOfCommitRetries);
        committed();
        return true;
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "Failed to Commit Transaction:" << e.what();
        recover(QString::fromUtf8(e.what()), -1);
        return false;
    }
}

bool KMEventProcessorDatabase::replay(const QSet<int>& skip, int& failedAt, QString& error)
{
    failedAt = -1;
    // The request row each request row of the held events got now. All held
    // rows come from one transaction: the held events go at every commit and
    // nothing is written while they wait.
    QHash<int, int> requestIds;
    int current = -1;
    try {
        try {
            if (!_dbHandler->connection())
                throw KException("The monitor database is not connected");
            _dbHandler->beginTransaction();
        } catch (KException&) {
            // A connection lost (or never made again): one new connection at once.
            reconnectWithoutWaiting();
            if (!_dbHandler->connection())
                throw KException("The monitor database is not connected");
            _dbHandler->beginTransaction();
        }
        for (int i = 0; i < _held.size(); ++i) {
            if (skip.contains(i))
                continue;
            current = i;
            const HeldWrite& held = _held.at(i);
            if (held.flush) {
                _dbHandler->updateEvent(held.verdict.getAggKey(), held.verdict.getRepeatCount(),
                                        held.verdict.getPrevOccurrence());
                qint32 unused = -1;
                _dbHandler->updateIssue(held.verdict.getAggKey(), held.verdict.getRepeatCount(),
                                        held.verdict.getPrevOccurrence(), false, unused);
                continue;
            }
            KMEventsReport report(0, 0);
            report.newEvent() = held.event;
            report.getRequest() = held.request;
            report.getRequest().setDbRequestId(requestIds.value(held.requestId, -1));
            writeEventToDb(&report, &held.verdict);
            _dbHandler->takeClusterIssueToPublish(); // the commit below publishes it
            if (held.requestId >= 0 && !requestIds.contains(held.requestId))
                requestIds.insert(held.requestId, report.getRequest().getDbRequestId());
        }
        current = -1;
        _dbHandler->commit(_numOfCommitRetries);
    } catch (KException& e) {
        failedAt = current;
        error = QString::fromUtf8(e.what());
        rollbackTransaction();
        return false;
    }
    _writesInTransaction = 0;
    // Stored for good; what the next stage has not seen yet goes on now.
    for (int i = 0; i < _held.size(); ++i) {
        HeldWrite& held = _held[i];
        if (skip.contains(i) || held.passedOn)
            continue;
        held.passedOn = true;
        if (held.flush) {
            KMEventProcessorContext context(KMEventProcessorContext::PT_FLUSH);
            context.setAggResult(&held.verdict);
            passOn(&context);
        } else {
            KMEventsReport report(0, 0);
            report.newEvent() = held.event;
            report.getRequest() = held.request;
            KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
            context.setEventsReport(&report);
            context.setAggResult(&held.verdict);
            passOn(&context);
        }
    }
    return true;
}

bool KMEventProcessorDatabase::recover(const QString& error, int failed)
{
    rollbackTransaction();
    const int count = _held.size();
    // Events refused for what they are (the database kept its transaction):
    // lost alone, named with the database's error.
    QHash<int, QString> refused;
    // One event whose write ended the transaction: written again without it
    // once; when the rest fails too, the database is at fault, not the event.
    int endedBy = -1;
    QString endedError;
    if (failed >= 0) {
        if (KMEventDBHandler::endsTransaction(error)) {
            endedBy = -2; // first try everything again: the cause may have passed
        } else {
            refused.insert(failed, error);
        }
    }
    const auto skipped = [&] {
        QSet<int> set;
        for (auto it = refused.cbegin(); it != refused.cend(); ++it)
            set.insert(it.key());
        if (endedBy >= 0)
            set.insert(endedBy);
        return set;
    };
    const auto dropRefused = [&] {
        QList<int> indexes = refused.keys();
        std::sort(indexes.begin(), indexes.end());
        for (int i = indexes.size() - 1; i >= 0; --i) {
            kDebugWarning(MON_LOG) << "Write Event to DB Failed: " << refused.value(indexes.at(i))
                                   << "- lost:" << heldName(_held.at(indexes.at(i)));
            _held.removeAt(indexes.at(i));
        }
    };
    QString last = error;
    for (;;) {
        int at = -1;
        if (replay(skipped(), at, last)) {
            if (endedBy >= 0)
                refused.insert(endedBy, endedError);
            dropRefused();
            _held.clear();
            if (_waiting)
                kDebugNotice(MON_LOG) << "The monitor database can be written again:" << count
                                      << "waiting events stored";
            _waiting = false;
            return true;
        }
        if (at >= 0 && !KMEventDBHandler::endsTransaction(last)) {
            refused.insert(at, last);
            continue;
        }
        if (at >= 0 && endedBy < 0) {
            endedBy = at;
            endedError = last;
            continue;
        }
        break;
    }
    // The database cannot be written now: the events wait, in order, for the
    // next batch or retry; only the queue's budget limits them.
    dropRefused();
    if (!_waiting)
        kDebugWarning(MON_LOG) << "The monitor database cannot be written;" << _held.size()
                               << "events wait for it:" << (last.isEmpty() ? error : last);
    _waiting = !_held.isEmpty();
    return !_waiting;
}

bool KMEventProcessorDatabase::prepareBatch(bool begin)
{
    if (!_started)
        return true;
    if (_waiting && !recover(QString(), -1)) {
        kDebugWarning(MON_LOG) << "The monitor database cannot be written; the reports wait for it:" << _held.size()
                               << "events are held";
        return false;
    }
    if (!begin)
        return true;
    for (int attempt = 0;; ++attempt) {
        try {
            if (attempt > 0)
                reconnectWithoutWaiting();
            if (!_dbHandler->connection())
                throw KException("The monitor database is not connected");
            if (_dbHandler->connection()->isInTransaction())
                return true;
            // The transaction of the batch's first event, begun here so that a
            // database that cannot be reached keeps the batch out of the chain.
            _dbHandler->beginTransaction();
            return true;
        } catch (KException& e) {
            if (attempt == 0 && _dbInitData && !_dbInitData->isSqlite())
                continue; // a dropped connection: one new connection at once
            kDebugWarning(MON_LOG) << "The monitor database cannot be written; the reports wait for it:" << e.what();
            return false;
        }
    }
}

void KMEventProcessorDatabase::processEventsReport(KMEventProcessorContext* context)
{
    KMEventsReport* report = context->getEventsReport();
    const AggResultData* aggResult = context->getAggResult();
    if (!report || !aggResult)
        throw KException("KMEventProcessorDatabase::processEventsReport got no report or verdict");
    const int verdict = aggResult->getResult();
    const bool writes = writesSeveralRows(verdict) || hasTrace(report->getCurrentEvent());
    if (_waiting) {
        // Behind events that wait for the database: this one waits too, in order.
        if (writes)
            hold(report, aggResult, false);
        else
            passOn(context);
        return;
    }
    try {
        if (_dbVersionCheckPending) {
            if (!KMDbConnector::verifyDbVersion())
                return;
            _dbVersionCheckPending = false;
        }
        if (!_dbHandler->connection())
            throw KException("The monitor database is not connected");
        if (!_dbHandler->connection()->isInTransaction()) {
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::processEventsReport-> Performing Begin Transaction";
            _dbHandler->beginTransaction();
        }
    } catch (KException& e) {
        if (!writes) {
            kDebugError(MON_LOG) << "Failed to Begin Transaction: " << e.what();
            return;
        }
        hold(report, aggResult, false);
        recover(QString::fromUtf8(e.what()), -1);
        return;
    }

    if (writes)
        hold(report, aggResult, true);
    try {
        writeEventToDb(report, aggResult);
        if (writes)
            _held.last().requestId = report->getRequest().getDbRequestId();
        ++_writesInTransaction;
    } catch (KException& e) {
        // The transaction goes back whole and its other events are written
        // again without this one: one bad event never loses the batch, and
        // none of its rows is left.
        if (writes)
            _held.last().passedOn = false;
        recover(QString::fromUtf8(e.what()), writes ? _held.size() - 1 : -1);
        if (_dbHandler->connection() && !_dbHandler->connection()->isSQlite() && !KMDbConnector::verifyDbVersion())
            _dbVersionCheckPending = true;
        return;
    }

    // A new cluster issue is published once the event's writes are whole;
    // the batch's own commits keep their pace, and its next event finds its
    // transaction begun by the commit.
    if (_dbHandler->takeClusterIssueToPublish()) {
        const int pace = _writesInTransaction;
        if (commitHeld(true))
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::process-> Committed to publish a new cluster issue";
        if (!_waiting)
            _writesInTransaction = pace;
    }
    if (_writesInTransaction >= COMMIT_EVERY) {
        // Operators' scripts read this line: its text ends with the count.
        const int count = _writesInTransaction;
        if (commitHeld())
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::process-> Commit Performed" << count;
    }
    passOn(context);
}

void KMEventProcessorDatabase::writeEventToDb(KMEventsReport* report, const AggResultData* aggResult)
{
    const KMEvent& e = report->getCurrentEvent();
    switch (aggResult->getResult()) {
    case AR_FIRST_TIME:
        insertEventToDb(report);
        break;
    case AR_REPORTING_POINT:
        kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeEventToDb-> (AR_REPORTING_POINT) TracingDumpFileName= "
                         << e.getTracingDumpFileName() << " TracingEventId=" << e.getTracingEventId();
        updateEventToDbAtReportingPoint(report, aggResult);
        if (hasTrace(e))
            updateEventToDbForTracing(report);
        break;
    case AR_TTL_ELAPSED:
        kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeEventToDb-> (AR_TTL_ELAPSED) TracingDumpFileName= "
                         << e.getTracingDumpFileName() << " TracingEventId=" << e.getTracingEventId();
        updateEventToDbAtTtlElapsed(report, aggResult);
        insertEventToDb(report);
        break;
    default:
        kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeEventToDb-> TracingDumpFileName= "
                         << e.getTracingDumpFileName() << " TracingEventId=" << e.getTracingEventId();
        if (hasTrace(e))
            updateEventToDbForTracing(report);
        else
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::writeEventToDb-> Event Aggregated and thus will not be "
                                "reported. Repeate Count:"
                             << std::abs(aggResult->getRepeatCount());
        break;
    }
}

void KMEventProcessorDatabase::insertEventToDb(KMEventsReport* report)
{
    KMEvent& e = report->getCurrentEvent();
    KMRequest& r = report->getRequest();

    const int vhostId = _dbHandler->writeVhost(r.getHost());
    if (vhostId < 0)
        throw KException("writeVhost failed");
    const int scriptId = _dbHandler->writeScript(r.getScriptName());
    if (scriptId < 0)
        throw KException("writeScript failed");
    kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeToDb: writeScript succeeded. scriptId: " << scriptId;

    int requestId = r.getDbRequestId();
    if (requestId == -1) {
        requestId = _dbHandler->writeRequest(vhostId, r.getHttps() ? 1 : 0, r.getFullUrl(), r.getSgGET(),
                                             r.getSgPOST(), r.getSgCOOCKIES(), r.getSgSERVER(), r.getSgSESSION(),
                                             r.getUri(), r.getSgRAWPOSTDATA(), r.getSgFILES(), r.getSgENV(),
                                             r.getPhpVersion());
        if (requestId < 0)
            throw KException("writeRequest failed");
        r.setDbRequestId(requestId);
    }
    kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeToDb: writeRequest succeeded. requestId: " << requestId;

    int clusterIssueId = -1;
    int issueId = -1;
    if (!_dbHandler->writeIssue(report, clusterIssueId, issueId))
        return;
    e.setClusterIssueId(clusterIssueId);

    const int eventId = _dbHandler->writeEvent(issueId, clusterIssueId, e.getEventType(), requestId, scriptId,
                                               e.getSeverity(), e.getAggKey(), e.getLastOccurance(), e.getRepeats(),
                                               e.getAggHint(), e.getExtraData(), e.getTracingEventId(),
                                               e.getTracingDumpFileName(), r.getAppId());
    if (r.getJobId() != -1)
        _dbHandler->writeEventJob(eventId, r.getJobId());
    for (const auto& component : r.getRequestComponents())
        kDebug3(MON_LOG) << component.first << component.second;
    _dbHandler->writeRequestComponents(clusterIssueId, r.getRequestComponents());
    if (eventId < 0)
        throw KException("writeEvent failed");
    e.setEventId(eventId);
    kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeToDb: writeEvent succeeded. eventId: " << eventId;

    _dbHandler->writeMatchedRule(e.getMatchedRuleId(), eventId, QString::fromUtf8(e.getMatchedRuleName()),
                                 QString::fromUtf8(e.getMatchedRuleDescription()));
    _dbHandler->writeEventActions(report);

    const FunctionArgs_t& args = e.getFunctioArgs();
    for (int i = 0; i < args.size(); ++i) {
        QByteArray value = args.at(i);
        if (value.size() > _maxFuncArgValueSize) {
            kDebug3(MON_LOG) << "KMEventProcessorDatabase::insertEventToDb - cutting a too long func arg "
                             << value.left(10) + "...";
            value = value.left(_maxFuncArgValueSize) + "...cut...";
        }
        _dbHandler->writeFuncArg(eventId, i, value);
    }

    QByteArray backtrace;
    {
        QDataStream stream(&backtrace, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_5);
        e.getBacktrace().toByteArray(stream);
    }
    _dbHandler->addSerializedBacktraceAndExtraData(eventId, backtrace, KMEvent::serializeExtData(e));
    _dbHandler->writeRequestUidInfo(r.getRequestUid(), requestId, eventId);
}

void KMEventProcessorDatabase::updateEventToDbAtReportingPoint(KMEventsReport* report, const AggResultData* aggResult)
{
    KMEvent& e = report->getCurrentEvent();
    const int eventId = _dbHandler->updateEvent(e.getAggKey(), aggResult->getRepeatCount(), e.getLastOccurance());
    if (eventId == 0)
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::updateEventToDbAtReportingPoint-> Cannot find event matching "
                            "the AggKey in the DB.";
    if (e.getEventId() == -1)
        e.setEventId(eventId);
    _dbHandler->doPopulateCacheWithAggKey(e.getAggKey());
    qint32 clusterIssueId = -1;
    _dbHandler->updateIssue(e.getAggKey(), aggResult->getRepeatCount(), e.getLastOccurance(), false, clusterIssueId);
    e.setClusterIssueId(clusterIssueId);
    _dbHandler->writeRequestUidInfo(report->getRequest().getRequestUid(), e.getAggKey(), eventId);
}

void KMEventProcessorDatabase::updateEventToDbAtTtlElapsed(KMEventsReport* report, const AggResultData* aggResult)
{
    KMEvent& e = report->getCurrentEvent();
    const int eventId =
        _dbHandler->updateEvent(e.getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence());
    if (eventId == 0)
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::updateEventToDbAtTtlElapsed-> Cannot find event matching the "
                            "AggKey in the DB.";
    e.setEventId(eventId);
    _dbHandler->doPopulateCacheWithAggKey(e.getAggKey());
    qint32 unused = -1;
    _dbHandler->updateIssue(e.getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence(), true, unused);
}

void KMEventProcessorDatabase::updateEventToDbForTracing(KMEventsReport* report)
{
    const KMEvent& e = report->getCurrentEvent();
    kDebug1(MON_LOG) << "KMEventProcessorDatabase::updateEventToDbForTracing-> Updating tracing event ID and dumpe "
                        "file name";
    if (!_dbHandler->updateEventForTracing(e.getAggKey(), e.getTracingDumpFileName(), e.getTracingEventId()))
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::updateEventToDbForTracing-> Cannot find event matching the "
                            "AggKey in the DB.";
}

void KMEventProcessorDatabase::processFlush(KMEventProcessorContext* context)
{
    const AggResultData* aggResult = context->getAggResult();
    if (!aggResult)
        return;
    if (_waiting) {
        holdFlush(aggResult, false);
        return;
    }
    // A flush carries repeat counts the aggregator has already let go of: with
    // no connection it waits with the events, as an event would.
    try {
        if (!_dbHandler->connection())
            throw KException("The monitor database is not connected");
        if (!_dbHandler->connection()->isInTransaction()) {
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::processFlush->Performing Begin Transaction";
            _dbHandler->beginTransaction();
        }
    } catch (KException& e) {
        holdFlush(aggResult, false);
        recover(QString::fromUtf8(e.what()), -1);
        return;
    }
    holdFlush(aggResult, true);
    try {
        _dbHandler->updateEvent(aggResult->getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence());
        qint32 unused = -1;
        _dbHandler->updateIssue(aggResult->getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence(),
                                false, unused);
        ++_writesInTransaction;
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "Update Event to DB Failed: " << e.what();
        _held.last().passedOn = false;
        recover(QString::fromUtf8(e.what()), _held.size() - 1);
        return;
    }
    passOn(context);
}

void KMEventProcessorDatabase::processFinalize(KMEventProcessorContext* context)
{
    Q_UNUSED(context);
    if (_waiting) {
        // Nothing is open: the waiting events are tried with the next batch.
        return;
    }
    if (_writesInTransaction != 0) {
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::process-> Performing Commit" << _writesInTransaction;
        commitHeld();
        return;
    }
    if (_dbHandler->connection() && _dbHandler->connection()->isInTransaction()) {
        // Begun for the batch, nothing written: no lock may outlive the batch.
        _dbHandler->connection()->rollback();
    }
    committed();
}

void KMEventProcessorDatabase::processClearCaching(KMEventProcessorContext* context)
{
    kDebug1(MON_LOG) << "KMEventProcessorDatabase::processClearCaching";
    if (context->getClearDb()) {
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::processClearCaching: clearing database";
        _dbHandler->clear();
    }
    passOn(context);
}

void KMEventProcessorDatabase::processUpdateIssue(KMEventProcessorContext* context)
{
    const QByteArray aggKey = context->getIssueAggKey();
    const qint32 status = context->getIssueStatus();
    _dbHandler->changeIssueStatus(aggKey, KMIssue::ISSUE_STATUS_t(status));
    passOn(context);
}

void KMEventProcessorDatabase::processUpdateIssues(KMEventProcessorContext* context)
{
    const QList<QByteArray> aggKeys = context->getIssuesAggKeys();
    const qint32 status = context->getIssueStatus();
    _dbHandler->changeIssuesStatus(aggKeys, KMIssue::ISSUE_STATUS_t(status));
    passOn(context);
}

void KMEventProcessorDatabase::processDeleteIssue(KMEventProcessorContext* context)
{
    const QByteArray aggKey = context->getIssueAggKey();
    const IssueId_t issueId = context->getIssueId();
    _dbHandler->deleteIssue(aggKey, issueId);
    passOn(context);
}

void KMEventProcessorDatabase::processDeleteIssues(KMEventProcessorContext* context)
{
    const QList<QByteArray> aggKeys = context->getIssuesAggKeys();
    const QList<IssueId_t> issueIds = context->getIssueIds();
    _dbHandler->deleteIssues(aggKeys, issueIds);
    passOn(context);
}

void KMEventProcessorDatabase::processDeleteIssueFromCache(KMEventProcessorContext* context)
{
    _dbHandler->deleteIssueFromCache(context->getIssueAggKey());
    passOn(context);
}
