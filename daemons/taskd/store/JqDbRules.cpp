// The job store's rules, queues, heartbeats, statistics and lists.
#include "JqDb.h"

#include "JqDbOperation.h"

void JqDb::getSchedulingRules(QList<JqRule>& rules)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.getSchedulingRules(conn, rules); });
}

void JqDb::getSchedulingRule(long id, JqRule& rule)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.getSchedulingRule(conn, id, rule); });
}

bool JqDb::updateSchedulingRule(long id, const QByteArray& script, const QByteArray& vars, const QByteArray& name,
                                const QByteArray& schedule, qint64 applicationId, qint64 queueId, int priority,
                                const QString& options)
{
    Q_UNUSED(applicationId); // a rule keeps its application
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const bool changed = handler.updateSchedulingRule(conn, id, script, vars, name, schedule, options, queueId, priority);
        // No job of the old definition may run.
        if (changed)
            handler.deleteScheduledJobs(conn, id);
        return changed;
    });
}

bool JqDb::deleteSchedulingRule(long id)
{
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const bool deleted = handler.deleteSchedulingRule(conn, id);
        if (deleted)
            handler.deleteScheduledJobs(conn, id);
        return deleted;
    });
}

bool JqDb::suspendSchedulingRule(long id)
{
    return jqWrite(true, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const bool suspended = handler.suspendSchedulingRule(conn, id);
        if (suspended)
            handler.deleteScheduledJobs(conn, id);
        return suspended;
    });
}

bool JqDb::resumeSchedulingRule(long id)
{
    return jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.resumeSchedulingRule(conn, id); });
}

bool JqDb::runNowSchedulingRule(long id)
{
    return jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.runNowSchedulingRule(conn, id); });
}

qint64 JqDb::createQueue(const JqQueueInfo& queue)
{
    return jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.createQueue(conn, queue); });
}

void JqDb::deleteQueue(const QString& name)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        handler.updateQueueStatus(conn, handler.getQueueId(conn, name.toUtf8()), 2);
    });
}

void JqDb::suspend(const QString& name)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const int id = getQueueId(conn, name);
        if (id != -1)
            handler.updateQueueStatus(conn, id, 0);
    });
}

void JqDb::resume(const QString& name)
{
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) {
        const int id = getQueueId(conn, name);
        if (id != -1)
            handler.updateQueueStatus(conn, id, 1);
    });
}

bool JqDb::isSuspended(const QString& name)
{
    Q_UNUSED(name); // the scheduler keeps its suspended state itself
    kDebug3(JqStoreLog::stream) << "JqDb::isSuspended";
    return jqRead([](JqDBHandler&, KDbConnectionPtr) { return false; });
}

QList<JqNodeStatus> JqDb::getNodesStatus()
{
    return jqRead([](JqDBHandler& handler, KDbConnectionPtr conn) { return handler.getNodesStatus(conn); });
}

void JqDb::updateNodeStatus(int nodeId)
{
    kDebug2(JqStoreLog::stream) << "JqDb:: updating status of node" << nodeId;
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.updateNodeStatus(conn, nodeId); });
}

void JqDb::deleteNodeStatus(int nodeId)
{
    kDebug2(JqStoreLog::stream) << "JqDb:: Deleting status of node" << nodeId;
    jqWrite(false, [&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.deleteNodeStatus(conn, nodeId); });
}

void JqDb::getStatistics(QMap<qint64, JqQueueStats>& stats)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        stats[1];
        handler.getJobsHistoryCount(conn, stats);
        kDebug2(JqStoreLog::stream) << "JqDBHandler::getStatisticsCountByGroup";
        handler.getStatisticsCountByGroup(conn, stats);
        kDebug2(JqStoreLog::stream) << "JqDBHandler::getStatisticsAverageWait";
        handler.getStatisticsAverageWait(conn, stats);
        kDebug2(JqStoreLog::stream) << "JqDBHandler::getStatisticsAverageRun";
        handler.getStatisticsAverageRun(conn, stats);
    });
}

void JqDb::getJobsList(const QList<qint64>& queueIds, const QList<qint64>& appIds, const QByteArray& name,
                       const QByteArray& script, uint typeMask, uint priorityMask, uint statusMask, int ruleId,
                       const QByteArray& scheduledBefore, const QByteArray& scheduledAfter,
                       const QByteArray& startedBefore, const QByteArray& startedAfter, const QByteArray& searchText,
                       int sortBy, int sortDirection, int firstRow, int rowCount, QList<JqJob>& jobs, int& total)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) {
        handler.getJobsList(conn, jobs, total, queueIds, appIds, name, script, typeMask, priorityMask, statusMask, ruleId,
                            scheduledBefore, scheduledAfter, startedBefore, startedAfter, searchText, sortBy,
                            sortDirection, firstRow, rowCount);
    });
}

void JqDb::getDependentJobs(long id, QList<JqJob>& jobs)
{
    jqRead([&](JqDBHandler& handler, KDbConnectionPtr conn) { handler.getDependentJobs(conn, id, jobs); });
}

void JqDb::getApplications(QStringList& names)
{
    jqRead([&](JqDBHandler&, KDbConnectionPtr conn) {
        updateAppCache(conn);
        names = _applicationCache.keys();
    });
}
