#include "KEventdMgr.h"

#include "EventdStatusReporter.h"
#include "KCommandsMessageHandler.h"
#include "KDaemonStatsReporter.h"
#include "KEventdConfig.h"
#include "KEventsMessageHandler.h"
#include "KFileUtils.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMDatabase.h"
#include "KMDbConnector.h"
#include "KMDbInitData.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorDatabase.h"
#include "KMEventProcessorExecuteActions.h"
#include "KMEventProcessorIterateEvents.h"
#include "KMEventProcessorUnserialize.h"
#include "KMEventsReport.h"
#include "KMEventsStats.h"
#include "KMNetworkServer.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "KMQueue.h"
#include "KMStreamFormat.h"
#include "KMTracingDbHandler.h"
#include "KovoDbFiles.h"
#include "KSafeSqlQuery.h"
#include "KService.h"
#include "KStatisticsRecord.h"
#include "MonStatsReporter.h"
#include "MonitorLog.h"
#include "UnixDomainTransportListener.h"
#include "UnixTransport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

KEventdMgr* KEventdMgr::theEventdMgr = nullptr;

namespace
{
const char* const CollectorUptimeShmName = "CollectorUptimeSHM";
// Statistics entries of events not seen for a day are forgotten.
const qint64 StatsForgetSeconds = 86400;

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A report that never reaches the chain: each of its events is named, as the
// chain names the events it cannot store.
void nameLostEvents(const QByteArray& report, const char* why)
{
    KMEventsReport parsed(0, 0);
    if (!parsed.unserialize(report)) {
        KLOG(MON_LOG, KDebug::KWARNING) << "An unreadable events report of" << report.size()
                                        << QStringLiteral("bytes was lost: %1").arg(QLatin1String(why));
        return;
    }
    for (bool more = parsed.numOfEvents() > 0; more; more = parsed.nextEvent())
        KLOG(MON_LOG, KDebug::KWARNING) << QStringLiteral("Event lost: %1:").arg(QLatin1String(why))
                                        << parsed.getCurrentEvent().getAggKey().left(64);
}

// The issues module, in the web server's processes, reads and purges both
// databases: they are made with the web server's group before SQLite would
// make them with its own mode, readable by everyone.
void prepareSqliteFiles(const QString& monitorDb, quint32 httpdGid)
{
    const QDir dir = QFileInfo(monitorDb).absoluteDir();
    for (const QString& path : {monitorDb, dir.absoluteFilePath(QStringLiteral("calltrace.db"))}) {
        const KovoDbFiles::Form form =
            KovoDbFiles::freshForm(QFileInfo(path).fileName(), uid_t(-1), gid_t(-1), 0, int(httpdGid));
        if (!KFileUtils::createFileIfMissing(path, form.mode, form.gid))
            KLOG(MON_LOG, KDebug::KWARNING) << "Cannot create the database file" << path << ":" << std::strerror(errno);
    }
}
} // namespace

// ---------------------------------------------------------------------------
// The report queue and its consumer

KEventdMgr::ReceivedEventsReportQueueHandler::ReceivedEventsReportQueueHandler(KEventdMgr* mgr, quint64 maxQueueSize,
                                                                               quint64 flushInterval)
    : _mgr(mgr),
      _stop(false),
      _queue(new KMQueue<QByteArray>),
      _maxQueueSize(maxQueueSize),
      _currentQueueSize(0),
      _queueFullReported(false),
      _flushInterval(flushInterval)
{
}

KEventdMgr::ReceivedEventsReportQueueHandler::~ReceivedEventsReportQueueHandler()
{
    delete _queue;
}

void KEventdMgr::ReceivedEventsReportQueueHandler::receiveEventsReport(const QByteArray& report)
{
    const quint64 size = static_cast<quint64>(report.size());
    bool dropped = false;
    {
        std::lock_guard<KMutex> guard(_sizeMutex);
        dropped = _currentQueueSize + size > _maxQueueSize;
        if (dropped) {
            if (!_queueFullReported) {
                KLOG(MON_LOG, KDebug::KDBG1)
                    << "Events Report Queue size has reached its size limit of:" << _maxQueueSize
                    << ". Current size is:" << _currentQueueSize << ",incoming new buffer size is:" << size
                    << " and number of items in the queue is: " << _queue->size();
                _queueFullReported = true;
            }
            ++_droppedInPeriod;
            _droppedBytesInPeriod += size;
        } else {
            _currentQueueSize += size;
        }
    }
    if (dropped)
        nameLostEvents(report, "the events report queue's budget was used up");
    else
        _queue->push(report);
}

void KEventdMgr::ReceivedEventsReportQueueHandler::requestStop()
{
    _stop = true;
    _queue->wake();
}

quint64 KEventdMgr::ReceivedEventsReportQueueHandler::currentQueueSize()
{
    std::lock_guard<KMutex> guard(_sizeMutex);
    return _currentQueueSize;
}

void KEventdMgr::ReceivedEventsReportQueueHandler::release(quint64 bytes)
{
    std::lock_guard<KMutex> guard(_sizeMutex);
    _currentQueueSize -= qMin(bytes, _currentQueueSize);
    _queueFullReported = false;
    // The full period ends here: what it refused is told, not only at DBG1.
    if (_droppedInPeriod > 0) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Dropped" << _droppedInPeriod << "events reports of"
                                        << _droppedBytesInPeriod << "bytes: the events report queue's budget of"
                                        << _maxQueueSize << "bytes was used up";
        _droppedInPeriod = 0;
        _droppedBytesInPeriod = 0;
    }
}

void KEventdMgr::ReceivedEventsReportQueueHandler::run()
{
    static qint64 lastStatsInterval = 0;
    MonStatsReporter* stats = MonStatsReporter::instance();
    if (lastStatsInterval == 0 && stats->isActive())
        lastStatsInterval = now() - now() % static_cast<qint64>(stats->interval());
    KLOG(MON_LOG, KDebug::KDBG3) << "KMProcessEventsThread::run-> Using queue flush interval of" << _flushInterval;

    // Reports that wait for the database: they keep their place (and their
    // bytes in the budget) until they are stored.
    QList<QByteArray> held;
    QDateTime retryAt;
    while (true) {
        QList<QByteArray> batch;
        batch.swap(held);
        for (quint64 take = 0; take < _flushInterval; ++take) {
            const QList<QByteArray> taken = _queue->takeAll();
            if (_stop) {
                // Reports already accepted are not thrown away at a stop: the
                // batch so far and everything queued go through the chain
                // before the final flush and finalise, batched as always.
                batch += taken;
                batch += _queue->drain();
                KLOG(MON_LOG, KDebug::KNOTICE)
                    << "KMProcessEventsThread::run-> Shutdown call was noticed. Peforming shutdown!";
                if (!batch.isEmpty() || dbWaiting()) {
                    KLOG(MON_LOG, KDebug::KNOTICE) << "Processing" << batch.size() << "queued reports before stopping";
                    if (!processBatch(batch) && !batch.isEmpty()) {
                        KLOG(MON_LOG, KDebug::KWARNING)
                            << batch.size() << "events reports were lost: the monitor database could not be written "
                               "before the stop";
                        for (const QByteArray& report : qAsConst(batch))
                            nameLostEvents(report, "the monitor database could not be written before the stop");
                    }
                }
                return;
            }
            if (taken.isEmpty() && stats->isActive()) {
                // A whole second without a report: time for statistics, if an interval ended.
                const qint64 interval = static_cast<qint64>(stats->interval());
                const qint64 boundary = now() - now() % interval;
                if (lastStatsInterval < boundary) {
                    _mgr->updateStatistics(lastStatsInterval);
                    lastStatsInterval = boundary;
                }
            }
            batch += taken;
        }
        // Events the database stage holds for the database are retried even
        // when no report came.
        if (batch.isEmpty() && !dbWaiting())
            continue;
        if (retryAt.isValid() && QDateTime::currentDateTimeUtc() < retryAt) {
            held.swap(batch);
            QThread::msleep(200);
            continue;
        }
        if (!processBatch(batch)) {
            // The database could not be written: the next attempt comes after
            // the retry delay (60 s), the reports wait meanwhile.
            held.swap(batch);
            retryAt = QDateTime::currentDateTimeUtc().addSecs(KMDbConnector::retryDelay());
            continue;
        }
        // Events that wait for the database (it failed within the batch) are
        // tried again after the retry delay, or with the next batch.
        retryAt = dbWaiting() ? QDateTime::currentDateTimeUtc().addSecs(KMDbConnector::retryDelay()) : QDateTime();
        // The pause lets a trickle of reports gather into fewer batches; when
        // reports are waiting already, or a full transaction's worth arrives
        // meanwhile, it would only hold them up (and fill the queue's budget).
        if (_queue->size() == 0 && !_stop)
            _queue->waitForCount(KMEventProcessorDatabase::COMMIT_EVERY, 200);
    }
}

bool KEventdMgr::ReceivedEventsReportQueueHandler::processBatch(const QList<QByteArray>& batch)
{
    quint64 bytes = 0;
    for (const QByteArray& report : batch)
        bytes += static_cast<quint64>(report.size());

    std::lock_guard<KMutex> chain(_mgr->_chainMutex);
    if (_mgr->_reconnectToDb) {
        KLOG(MON_LOG, KDebug::KNOTICE) << "Reconnecting to database due to reload configuration (due to event)";
        _mgr->_reconnectToDb = false;
        try {
            if (_mgr->_dbProcessor)
                _mgr->_dbProcessor->reconnectWithoutWaiting();
            _failedReconnects = 0;
        } catch (const KException& e) {
            // Tried again at every retry until it succeeds; the reports wait.
            if (_failedReconnects++ == 0)
                KLOG(MON_LOG, KDebug::KERROR) << "Unable to reconnect to database for events reporting." << e.what();
            else
                KLOG(MON_LOG, KDebug::KDBG1) << "Will try to reconnect to DB on next event";
            _mgr->_reconnectToDb = true;
            return false;
        }
    }
    if (_mgr->_dbProcessor && !_mgr->_dbProcessor->prepareBatch(!batch.isEmpty()))
        return false;

    if (_waitingBytes > 0 && !dbWaiting()) {
        // The events that waited for the database are stored: their reports
        // leave the budget.
        release(_waitingBytes);
        _waitingBytes = 0;
    }
    for (int i = 0; i < batch.size(); ++i)
        _mgr->processEventsReport(batch.at(i), i == batch.size() - 1);
    // Reports whose events wait for the database keep their place in the budget.
    if (dbWaiting())
        _waitingBytes += bytes;
    else
        release(bytes);
    return true;
}

bool KEventdMgr::ReceivedEventsReportQueueHandler::dbWaiting() const
{
    return _mgr->_dbProcessor && _mgr->_dbProcessor->hasWaitingEvents();
}

// ---------------------------------------------------------------------------
// The manager

void KEventdMgr::init(KEventdConfig* config)
{
    if (theEventdMgr)
        throw KException(QStringLiteral("EventdMgr has laready been initialized"));
    theEventdMgr = new KEventdMgr(config);
}

KEventdMgr* KEventdMgr::getInstance()
{
    if (!theEventdMgr)
        throw KException(QStringLiteral("EventdMgr has not been initialized"));
    return theEventdMgr;
}

KEventdMgr::KEventdMgr(KEventdConfig* config)
    : _dbProcessor(nullptr),
      _aggProcessor(nullptr),
      _reconnectToDb(false),
      _networkServer(nullptr),
      _firstProcessor(nullptr),
      _config(config),
      _reportsQueueHandler(this, config->_maxEventsQueueSize, config->_queueFlushInterval),
      _uptimeTimestamp(nullptr),
      _statusReporter(nullptr),
      _stopped(false),
      _started(false),
      _latestStats(new QMap<qint64, KMEventsStats>)
{
    construct(config);
}

void KEventdMgr::construct(KEventdConfig* config)
{
    KLOG(MON_LOG, KDebug::KDBG2) << "KEventdMgr ctor was called";
    _networkServer = new KMNetworkServer;
    // A frame larger than the whole queue budget could never be queued.
    _networkServer->transport()->setMaxMessageSize(
        static_cast<qint32>(qMin<quint64>(config->_maxEventsQueueSize, 0x7fffffff)));
    // Frames still arriving are held within a budget of the queue's size:
    // many slow senders of large frames cannot take more than the queue may.
    _networkServer->transport()->setPendingBytesBudget(
        static_cast<qint64>(qMin<quint64>(config->_maxEventsQueueSize, 0x7fffffffffffffffULL)));
    TransportListener* events =
        _networkServer->addListener(QString::fromLocal8Bit(config->_eventsTransport), new KEventsMessageHandler);
    TransportListener* commands = _networkServer->addListener(QString::fromLocal8Bit(config->_commandsTransport),
                                                              new KCommandsMessageHandler(_networkServer));
    for (TransportListener* listener : {events, commands}) {
        if (auto* unixListener = dynamic_cast<UnixDomainTransportListener*>(listener)) {
            unixListener->setSocketFileOwner(::getuid(), config->_httpdGid);
            // A name that cannot be had refuses the start: the daemon would
            // run deaf on it. The listener frees it again as it binds.
            unixListener->clearSocketPath();
        }
    }
    // A daemon that no client can reach must not run: when neither socket
    // can be bound, the start ends with why. One that binds is served, and the
    // other's listener says why it is not.
    QStringList unbound;
    for (TransportListener* listener : {events, commands}) {
        const QString problem = listener->bindProblem();
        if (!problem.isEmpty())
            unbound << problem;
    }
    if (unbound.size() == 2)
        throw KException(unbound.join(QStringLiteral("; ")));

    KMonitorDefines::loadLookupTables();
    _nodeId = config->_nodeId;

    try {
        MonStatsReporter::instance()->setReporter(
            new KDaemonStatsReporter(MON_LOG, config->_confDir + QStringLiteral("/conf.d/statistics.ini")));
    } catch (const KException& e) {
        // Without a readable statistics file the daemon runs without statistics.
        KLOG(MON_LOG, KDebug::KWARNING) << "Daemon statistics are off:" << e.what();
    }

    auto* executeActions = new KMEventProcessorExecuteActions(nullptr);
    _dbProcessor = new KMEventProcessorDatabase(_nodeId, executeActions);
    _aggProcessor = new KMEventProcessorAggregate(_dbProcessor);
    auto* iterate = new KMEventProcessorIterateEvents(_aggProcessor);
    _firstProcessor = new KMEventProcessorUnserialize(iterate);

    std::unique_ptr<KMProcessorReloadConfigurationContext> context(reloadContext(*config));
    keepDescriptions(*context);
    KMDbInitData* monitor = nullptr;
    qint32 retries = 0;
    context->getDatabaseConfiguration(monitor, retries);
    if (monitor->isSqlite())
        prepareSqliteFiles(monitor->getDbName(), config->_httpdGid);
    _firstProcessor->reloadConfiguration(context.get());
}

KMProcessorReloadConfigurationContext* KEventdMgr::reloadContext(const KEventdConfig& config)
{
    auto* context = new KMProcessorReloadConfigurationContext;
    context->setAggConfiguration(config._aggregationTtl, config._maxReportingInterval, false,
                                 config._disableEventBuffering, false);
    context->setFuncArgvalueMaxSize(config._functionArgumentMaxSize);
    auto* monitor = new KMDbInitData(config._dbType, config._dbName, config._dbHostName, config._dbPort,
                                     config._dbUser, config._dbPassword, config._dbDir, config._sqliteJournalMode);
    context->setDatabaseConfiguration(monitor, config._maxCommitRetry);
    KMDbInitData* deployment = monitor->isSqlite()
                                   ? new KMDbInitData(QStringLiteral("SQLITE"), QStringLiteral("deployment.db"),
                                                      QString(), 0, QString(), QString(), config._dbDir,
                                                      config._sqliteJournalMode)
                                   : new KMDbInitData(*monitor);
    context->setDeploymentDatabaseConfiguration(deployment, config._maxCommitRetry);
    return context;
}

void KEventdMgr::keepDescriptions(const KMProcessorReloadConfigurationContext& context)
{
    KMDbInitData* monitor = nullptr;
    KMDbInitData* deployment = nullptr;
    qint32 retries = 0;
    context.getDatabaseConfiguration(monitor, retries);
    context.getDeploymentDatabaseConfiguration(deployment, retries);
    _descriptions.emplace_back(monitor);
    _descriptions.emplace_back(deployment);
}

void KEventdMgr::stampCollectorStart()
{
    if (!_uptimeTimestamp)
        return;
    *_uptimeTimestamp = now();
    KLOG(MON_LOG, KDebug::KDBG1) << "_uptimeTimestamp =" << *_uptimeTimestamp;
}

bool KEventdMgr::startup()
{
    try {
        KSafeSqlQuery::initDebugMode(
            QFileInfo(QFileInfo(QFile::decodeName(KEventdConfig::_configurationFile)).absolutePath() +
                      QStringLiteral("/.."))
                .absoluteFilePath());
        KLOG(MON_LOG, KDebug::KDBG1) << "KEventdMgr startup was called";

        // The web server's workers read the daemon's start time from it. Its
        // file is the daemon's own: anything else at its name is a leftover.
        _uptimeShm.setSharedGroup(gid_t(_config->_httpdGid));
        QString leftover;
        if (!KFileUtils::clearSharedName(QFile::decodeName(KMMapAllocator::pathForName(CollectorUptimeShmName)),
                                         KFileUtils::OwnFile, &leftover))
            KLOG(MON_LOG, KDebug::KWARNING) << "Cannot replace the shared memory file"
                                            << KMMapAllocator::pathForName(CollectorUptimeShmName) << ":" << leftover;
        if (!_uptimeShm.create(CollectorUptimeShmName, sizeof(qint64)) && !_uptimeShm.attach(CollectorUptimeShmName))
            KLOG(MON_LOG, KDebug::KWARNING) << "Failed to create/attach shared memory" << CollectorUptimeShmName
                                            << "error:" << _uptimeShm.error();
        if (_uptimeShm.isOk()) {
            _uptimeTimestamp = static_cast<qint64*>(_uptimeShm.offsetToPtr(0, sizeof(qint64)));
            if (_uptimeTimestamp)
                stampCollectorStart();
            else
                KLOG(MON_LOG, KDebug::KWARNING) << "Failed to allocate memory for _uptimeTimestamp";
        }

        // Tests wait seconds, not a minute, between attempts to reach a database server.
        const QByteArray retryDelay = qgetenv("KOVO_EVENTD_DB_RETRY_DELAY");
        if (!retryDelay.isEmpty())
            KMDbConnector::setRetryDelay(retryDelay.toInt());
        // While the database server is awaited, a stop signal is acted on.
        KMDbConnector::setWaitTick([] {
            if (KService::_instance)
                KService::_instance->processPendingSignals();
        });
        _firstProcessor->startup(nullptr);
        _started = true;
        _reportsQueueHandler.start();
        _statusReporter = new EventdStatusReporter(MON_LOG, QFile::decodeName(KEventdConfig::_configurationFile));
        _statusReporter->startServer(QByteArrayLiteral("nca_eventd"));

        // The poll loop runs on a thread of its own, so that the main thread
        // can act on signals as they come (the shell's handlers only record them).
        _pollThread = std::thread([this] { _networkServer->startup(); });
        while (!_stopped)
            KService::_instance ? KService::_instance->waitForSignals(500) : (QThread::msleep(500), false);
        return true;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << e.what();
        // The database that could not be opened, if that is what ended it.
        const QString failure = KMDbConnector::lastFailure();
        if (!failure.isEmpty() && !_started)
            KService::sayOnTerminal(MON_LOG, failure);
        KService::sayOnTerminal(MON_LOG, QString::fromLatin1(e.what()));
        // The process ends next: no thread of the daemon may still work
        // while it takes its objects and Qt's down.
        if (_started) {
            try {
                shutdown();
            } catch (const KException& stopping) {
                KLOG(MON_LOG, KDebug::KWARNING) << "Eventd Shutdown Failed:" << stopping.what();
            }
        }
        return false;
    }
}

void KEventdMgr::shutdown()
{
    _stopped = true;
    // Nobody waits for an unreachable database server any more (the consumer
    // after a reload, the start-up): the stop cannot hang on it.
    KMDbConnector::stopWaiting();
    if (!_started) {
        // No socket was open yet: nothing was accepted, nothing is to be written.
        KLOG(MON_LOG, KDebug::KNOTICE) << "Stopped before the start-up had finished";
        return;
    }
    if (_networkServer)
        _networkServer->shutdown();
    if (_pollThread.joinable())
        _pollThread.join();
    KLOG(MON_LOG, KDebug::KDBG1) << "KMProcessEventsThread::shutdown-> Called to shutdown";
    // The consumer stores everything queued before it ends and the join waits
    // for that: a pause before the join would only hold the stop up.
    _reportsQueueHandler.requestStop();
    _reportsQueueHandler.join();

    {
        std::lock_guard<KMutex> chain(_chainMutex);
        runChain(KMEventProcessorContext::PT_FLUSH);
        runChain(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
        _firstProcessor->shutdown(nullptr);
    }
    delete _statusReporter;
    _statusReporter = nullptr;
    KMDatabase::release();
    delete _config;
    _config = nullptr;
}

void KEventdMgr::runChain(int processingType, bool clearDb)
{
    KMEventProcessorContext context(static_cast<KMEventProcessorContext::PROCESSING_TYPE_t>(processingType));
    context.setClearDb(clearDb);
    _firstProcessor->process(&context);
}

void KEventdMgr::receiveEventsReport(const QByteArray& report)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KEventdMgr::recieveEventFromNetwork";
    _reportsQueueHandler.receiveEventsReport(report);
}

bool KEventdMgr::isValidAggKey(const QByteArray& key)
{
    if (key.size() != 32)
        return false;
    for (char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void KEventdMgr::processEventsReport(const QByteArray& report, bool lastInBatch)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KEventdMgr::recieveEvent";
    try {
        // Read once: the chain works on this very report.
        KMEventsReport parsed(0, 0);
        const KMTracingData& tracing = parsed.getTracingData();
        if (!parsed.unserialize(report)) {
            // A short or damaged report is dropped whole: none of its events is trusted.
            KLOG(MON_LOG, KDebug::KWARNING)
                << "KMEventProcessorUnserialize::processEventsReport-> Dropping a malformed events report of"
                << report.size() << "bytes";
        } else if (tracing.getTracingUpdate()) {
            KLOG(MON_LOG, KDebug::KDBG3) << tracing.toString();
            // The batch handler has already reconnected after a reload, under the chain lock.
            KMTracingDbHandler writer;
            writer.writeTracingData(tracing, _nodeId, 0);
        } else {
            // Keys are read back later as identifiers of issues: a report
            // carrying anything else is not stored.
            bool valid = true;
            for (bool more = parsed.numOfEvents() > 0; more; more = parsed.nextEvent()) {
                if (!isValidAggKey(parsed.getCurrentEvent().getAggKey())) {
                    KLOG(MON_LOG, KDebug::KERROR) << "Dropped an events report with an invalid aggregation key:"
                                                  << parsed.getCurrentEvent().getAggKey().left(64).toHex();
                    valid = false;
                    break;
                }
            }
            if (valid) {
                KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
                context.setEventsReportBuffer(report);
                context.setEventsReport(&parsed);
                _firstProcessor->process(&context);
            }
        }
        if (lastInBatch)
            runChain(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << e.what();
    }
}

void KEventdMgr::reconnectToDb()
{
    if (_dbProcessor)
        _dbProcessor->reConnectToDb();
}

void KEventdMgr::doDeleteAllEvents()
{
    stampCollectorStart();
    runChain(KMEventProcessorContext::PT_CLEAR_CACHING, true);
}

void KEventdMgr::recieveCommand(QByteArray message)
{
    try {
        KMCommand command;
        KMCommandSerialization().unserialize(message, &command);
        const QVariantMap& data = command.getData();
        std::lock_guard<KMutex> chain(_chainMutex);
        auto keysOf = [](const QVariant& value) {
            QList<QByteArray> keys;
            for (const QVariant& key : value.toList())
                keys << key.toByteArray();
            return keys;
        };
        switch (command.getType()) {
        case KMCommand::CT_DELETE_ISSUE:
        case KMCommand::CT_DELETE_ISSUE_FROM_CACHE: {
            KMEventProcessorContext context(command.getType() == KMCommand::CT_DELETE_ISSUE
                                                ? KMEventProcessorContext::PT_DELETE_ISSUE
                                                : KMEventProcessorContext::PT_DELETE_ISSUE_FROM_CACHE);
            context.setIssueId(data.value(QStringLiteral("issue-id")).toInt());
            context.setIssueAggKey(data.value(QStringLiteral("agg-key")).toByteArray());
            _firstProcessor->process(&context);
            break;
        }
        case KMCommand::CT_DELETE_ISSUES: {
            KMEventProcessorContext context(KMEventProcessorContext::PT_DELETE_ISSUES);
            QList<IssueId_t> ids;
            for (const QVariant& id : data.value(QStringLiteral("issue-ids")).toList())
                ids << static_cast<IssueId_t>(id.toUInt());
            context.setIssuesIds(ids);
            context.setIssuesAggKeys(keysOf(data.value(QStringLiteral("agg-keys"))));
            _firstProcessor->process(&context);
            break;
        }
        case KMCommand::CT_DELETE_ALL_EVENTS:
            doDeleteAllEvents();
            break;
        case KMCommand::CT_CHANGE_ISSUE_STATUS: {
            KMEventProcessorContext context(KMEventProcessorContext::PT_UPDATE_ISSUE);
            context.setIssueAggKey(data.value(QStringLiteral("agg-key")).toByteArray());
            context.setIssueStatus(data.value(QStringLiteral("status")).toInt());
            _firstProcessor->process(&context);
            break;
        }
        case KMCommand::CT_CHANGE_ISSUES_STATUS: {
            KMEventProcessorContext context(KMEventProcessorContext::PT_UPDATE_ISSUES);
            context.setIssuesAggKeys(keysOf(data.value(QStringLiteral("agg-keys"))));
            context.setIssueStatus(data.value(QStringLiteral("status")).toInt());
            _firstProcessor->process(&context);
            break;
        }
        case KMCommand::CT_RELOAD_CONFIGURATION: {
            KLOG(MON_LOG, KDebug::KNOTICE) << "Reload configuration is now taking place";
            std::unique_ptr<KEventdConfig> fresh(new KEventdConfig);
            // The configured aggregation switch holds after a reload as at start-up.
            std::unique_ptr<KMProcessorReloadConfigurationContext> context(reloadContext(*fresh));
            keepDescriptions(*context);
            _nodeId = fresh->_nodeId;
            if (_dbProcessor)
                _dbProcessor->setNodeId(_nodeId);
            _firstProcessor->reloadConfiguration(context.get());
            enableReconnectToDbFlag(true);
            break;
        }
        case KMCommand::CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE: {
            QByteArray packed = data.value(QStringLiteral("agg-keys")).toByteArray();
            QDataStream stream(&packed, QIODevice::ReadOnly);
            KMStreamFormat::apply(stream);
            qint32 count = 0;
            stream >> count;
            KLOG(MON_LOG, KDebug::KDBG1) << "Deleting" << count << " issues from cache";
            for (qint32 i = 0; i < count && !stream.atEnd(); ++i) {
                QByteArray key;
                stream >> key;
                KMEventProcessorContext context(KMEventProcessorContext::PT_DELETE_ISSUE_FROM_CACHE);
                context.setIssueAggKey(key);
                KLOG(MON_LOG, KDebug::KDBG3) << "Deleting issue: AggKey:" << key << "from cache";
                _firstProcessor->process(&context);
            }
            KLOG(MON_LOG, KDebug::KDBG1) << "Node's uptime flag was updated to NOW";
            stampCollectorStart();
            KMEventProcessorContext clear(KMEventProcessorContext::PT_CLEAR_CACHING);
            clear.setClearDb(false);
            if (_aggProcessor)
                _aggProcessor->process(&clear);
            break;
        }
        default: // CT_NO_OP: the reply alone tells the sender the daemon is alive
            break;
        }
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << e.what();
    }
}

namespace
{
/// The reporter keeps one record per type, event type and application, the
/// newest replacing the older; the growth of every event of a kind is summed
/// first, so that a pass counts all its events and not only the last one.
QList<KStatisticsRecord> sumPerKind(const QList<KStatisticsRecord>& records)
{
    QList<KStatisticsRecord> kinds;
    QHash<QString, int> indexOf;
    for (const KStatisticsRecord& record : records) {
        const QString kind = QStringLiteral("%1/%2/%3").arg(record.type).arg(record.subType).arg(record.appId);
        const auto known = indexOf.constFind(kind);
        if (known == indexOf.constEnd()) {
            indexOf.insert(kind, kinds.size());
            kinds << record;
        } else {
            kinds[known.value()].counter += record.counter;
        }
    }
    return kinds;
}
} // namespace

void KEventdMgr::updateStatistics(qint64 from)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "Updating events statistics";
    MonStatsReporter* stats = MonStatsReporter::instance();
    if (!stats->isActive() || !_dbProcessor)
        return;
    const qint64 interval = static_cast<qint64>(stats->interval());
    QList<KMEventsStats> rows;
    {
        std::lock_guard<KMutex> chain(_chainMutex);
        rows = _dbProcessor->getCountByType(from, from + interval - 1);
    }
    QList<KStatisticsRecord> records;
    const qint32 nodeId = static_cast<qint32>(_nodeId.toUInt());
    for (const KMEventsStats& row : rows) {
        KStatisticsRecord record;
        switch (row.severity) {
        case KMonitorDefines::ES_INFO:
            record.type = KStatisticsRecord::Monitor_NumOfInfoEvents;
            break;
        case KMonitorDefines::ES_NORMAL:
            record.type = KStatisticsRecord::Monitor_NumOfWarningEvents;
            break;
        case KMonitorDefines::ES_SEVERE:
            record.type = KStatisticsRecord::Monitor_NumOfSevereEvents;
            break;
        default:
            KLOG(MON_LOG, KDebug::KWARNING) << "Unknown severity for event statistics -" << row.severity;
            break;
        }
        record.subType = row.eventType;
        record.appId = row.appId;
        record.nodeId = nodeId;
        auto known = _latestStats->find(row.eventId);
        if (known == _latestStats->end()) {
            record.counter = static_cast<double>(row.count);
            _latestStats->insert(row.eventId, row);
        } else {
            record.counter = static_cast<double>(static_cast<quint64>(row.count - known->count));
            // The whole row, so that an event still recurring keeps a fresh
            // last time and is not forgotten (and re-counted whole) a day on.
            *known = row;
        }
        record.fromTime = from;
        record.samples = 1;
        records << record;
    }
    stats->addReports(sumPerKind(records));
    stats->flush();
    for (auto it = _latestStats->begin(); it != _latestStats->end();) {
        if (from - it->lastTimestamp > StatsForgetSeconds)
            it = _latestStats->erase(it);
        else
            ++it;
    }
}
