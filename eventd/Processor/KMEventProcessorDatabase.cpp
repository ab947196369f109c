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

#include <cstdlib>

namespace
{
bool hasTrace(const KMEvent& e)
{
    return e.getTracingEventId() != -1 && !e.getTracingDumpFileName().isEmpty();
}

// The verdicts whose writes are several statements: only these pay for a
// savepoint of their own. The others write nothing, or one statement that
// fails whole, or a trace update that reports its own failure.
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
    , _reconnectToMySql(false)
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
        throw KException("Eventd::starup() error: failed to connect to the database", __FILE__, __LINE__);
    _dbHandler->startup();
    KMProcessor::startup(context);
}

void KMEventProcessorDatabase::shutdown(KMProcessorContext* context)
{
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
    _writtenInTransaction.clear();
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

void KMEventProcessorDatabase::rollbackBatch(const QString& error)
{
    if (_dbHandler->connection())
        _dbHandler->connection()->rollback();
    _writesInTransaction = 0;
    _dbHandler->forgetBatch();
    // Nothing the transaction held is lost silently.
    for (const QByteArray& written : qAsConst(_writtenInTransaction))
        kDebugWarning(MON_LOG) << "Event lost by the rollback of its transaction:" << written << "-" << error;
    _writtenInTransaction.clear();
}

void KMEventProcessorDatabase::committed()
{
    _writesInTransaction = 0;
    _writtenInTransaction.clear();
}

bool KMEventProcessorDatabase::prepareBatch()
{
    if (!_started)
        return true;
    for (int attempt = 0;; ++attempt) {
        try {
            if (_reconnectToMySql || attempt > 0) {
                _reconnectToMySql = false;
                reconnectWithoutWaiting();
            }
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
        throw KException("KMEventProcessorDatabase::processEventsReport got no report or verdict", __FILE__,
                         __LINE__);
    try {
        if (_reconnectToMySql) {
            kDebugNotice(MON_LOG) << "Reconnecting to MySQL server...";
            _reconnectToMySql = false;
            reConnectToDb();
        }
        if (_dbVersionCheckPending) {
            if (!KMDbConnector::verifyDbVersion())
                return;
            _dbVersionCheckPending = false;
        }
        if (!_dbHandler->connection())
            throw KException("The monitor database is not connected");
        if (_writesInTransaction == 0) {
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::processEventsReport-> Performing Begin Transaction";
            _dbHandler->beginTransaction();
        }
    } catch (KException& e) {
        kDebugError(MON_LOG) << "Failed to Begin Transaction: " << e.what();
        _reconnectToMySql = QString::fromUtf8(e.what()).toLower().contains(QLatin1String("unable to connect"));
        return;
    }

    const int verdict = aggResult->getResult();
    bool inSavepoint = false;
    try {
        if (writesSeveralRows(verdict)) {
            _dbHandler->beginEventSavepoint();
            inSavepoint = true;
        }
        writeEventToDb(report, aggResult);
        if (inSavepoint)
            _dbHandler->releaseEventSavepoint();
        if (_dbHandler->takeEarlyCommit())
            _writtenInTransaction.clear(); // what came before is stored for good
        ++_writesInTransaction;
        if (verdict != AR_AGGREGATED && verdict != AR_NONE)
            _writtenInTransaction.append(report->getCurrentEvent().getAggKey() + " (" + verdictName(verdict) + ")");
    } catch (KException& e) {
        const QString error = QString::fromUtf8(e.what());
        // Only this event is lost: the earlier events of the transaction stay
        // unless the database ended the whole transaction.
        if (KMEventDBHandler::endsTransaction(error)) {
            rollbackBatch(error);
        } else if (!inSavepoint || _dbHandler->rollbackEventSavepoint()) {
            if (_writesInTransaction == 0 && _writtenInTransaction.isEmpty())
                _dbHandler->connection()->rollback();
        } else {
            rollbackBatch(error);
        }
        if (!_dbHandler->connection()->isSQlite() && !KMDbConnector::verifyDbVersion())
            _dbVersionCheckPending = true;
        else
            kDebugWarning(MON_LOG) << "Write Event to DB Failed: " << e.what() << "- lost:"
                                   << report->getCurrentEvent().getAggKey() << "(" << verdictName(verdict) << ")";
        return;
    }

    if (_writesInTransaction >= COMMIT_EVERY) {
        try {
            _dbHandler->commit(_numOfCommitRetries);
            kDebug1(MON_LOG) << "KMEventProcessorDatabase::process-> Commit Performed" << _writesInTransaction;
            committed();
        } catch (KException& e) {
            kDebugError(MON_LOG) << "Failed to Commit Transaction: " << e.what();
            kDebugNotice(MON_LOG) << "KMEventProcessorDatabase::process-> Performing Rollback";
            rollbackBatch(QString::fromUtf8(e.what()));
            return;
        }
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
        throw KException("writeVhost failed", __FILE__, __LINE__);
    const int scriptId = _dbHandler->writeScript(r.getScriptName());
    if (scriptId < 0)
        throw KException("writeScript failed", __FILE__, __LINE__);
    kDebug3(MON_LOG) << "KMEventProcessorDatabase::writeToDb: writeScript succeeded. scriptId: " << scriptId;

    int requestId = r.getDbRequestId();
    if (requestId == -1) {
        requestId = _dbHandler->writeRequest(vhostId, r.getHttps() ? 1 : 0, r.getFullUrl(), r.getSgGET(),
                                             r.getSgPOST(), r.getSgCOOCKIES(), r.getSgSERVER(), r.getSgSESSION(),
                                             r.getUri(), r.getSgRAWPOSTDATA(), r.getSgFILES(), r.getSgENV(),
                                             r.getPhpVersion());
        if (requestId < 0)
            throw KException("writeRequest failed", __FILE__, __LINE__);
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
        throw KException("writeEvent failed", __FILE__, __LINE__);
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
    if (!backtrace.isEmpty())
        _dbHandler->addSerializedBacktrace(eventId, backtrace);
    const QByteArray extraData = KMEvent::serializeExtData(e);
    if (!extraData.isEmpty())
        _dbHandler->addSerializedExtraData(eventId, extraData);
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
    if (!aggResult || !_dbHandler->connection())
        return;
    if (_writesInTransaction == 0) {
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::processFlush->Performing Begin Transaction";
        try {
            _dbHandler->beginTransaction();
        } catch (KException& e) {
            kDebugError(MON_LOG) << "Failed to Begin Transaction: " << e.what();
            return;
        }
    }
    try {
        _dbHandler->updateEvent(aggResult->getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence());
        qint32 unused = -1;
        _dbHandler->updateIssue(aggResult->getAggKey(), aggResult->getRepeatCount(), aggResult->getPrevOccurrence(),
                                false, unused);
        ++_writesInTransaction;
        _writtenInTransaction.append(aggResult->getAggKey() + " (flush)");
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "Update Event to DB Failed: " << e.what();
        rollbackBatch(QString::fromUtf8(e.what()));
        return;
    }
    passOn(context);
}

void KMEventProcessorDatabase::processFinalize(KMEventProcessorContext* context)
{
    Q_UNUSED(context);
    if (_writesInTransaction != 0) {
        kDebug1(MON_LOG) << "KMEventProcessorDatabase::process-> Performing Commit" << _writesInTransaction;
        try {
            _dbHandler->commit(_numOfCommitRetries);
        } catch (KException& e) {
            kDebugError(MON_LOG) << "Failed to Commit Transaction: " << e.what();
            rollbackBatch(QString::fromUtf8(e.what()));
        }
    } else if (_dbHandler->connection() && _dbHandler->connection()->isInTransaction()) {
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
