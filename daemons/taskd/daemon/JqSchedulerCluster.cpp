// The cluster heartbeat with the recovery of silent nodes' jobs, the queue
// refresh, and the message-centre notification.
#include "JqScheduler.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqLog.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMessageCenterWriter.h"
#include "KNotificationEntry.h"

namespace
{
QString dateText(const QDateTime& time)
{
    return time.toString(Qt::TextDate);
}

bool sameQueue(const JqQueueInfo& a, const JqQueueInfo& b)
{
    return a.id == b.id && a.name == b.name && a.max_http_jobs == b.max_http_jobs && a.status == b.status
        && a.queue_priority == b.queue_priority && a.max_wait_time == b.max_wait_time
        && a.http_connection_timeout == b.http_connection_timeout && a.http_job_timeout == b.http_job_timeout
        && a.cli_job_timeout == b.cli_job_timeout && a.http_job_retry_count == b.http_job_retry_count
        && a.http_job_retry_timeout == b.http_job_retry_timeout;
}
} // namespace

void JqScheduler::checkClusterStatus()
{
    JqConfig* config = JqConfig::instance();
    if (!JqDb::init(config))
        return;
    try {
        JqDb::updateNodeStatus(config->nodeId());
        const QList<JqNodeStatus> nodes = JqDb::getNodesStatus();
        const QDateTime now = JqDb::getTime();
        for (const JqNodeStatus& node : nodes) {
            const qint64 age = node.lastUpdate.secsTo(now);
            if (age > config->getNumValue("jobs_recovery_timeout")) {
                KLOG(JQ, KDebug::KWARNING) << "JQ daemon at node" << node.nodeId << "hasn't reported since"
                                           << dateText(node.lastUpdate) << ". Its running jobs will be recovered.";
                JqDb::deleteNodeStatus(node.nodeId);
                JqDb::recoverJobs(node.nodeId);
            } else {
                KLOG(JQ, KDebug::KDBG3) << "JQ daemon at node" << node.nodeId << "last reported at"
                                        << dateText(node.lastUpdate);
            }
        }
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << e.what();
    }
}

bool JqScheduler::refreshQueues()
{
    static bool seen = false;
    static QMap<qint64, JqQueueInfo> last;
    if (!seen) {
        seen = true;
        last = JqDb::getActiveQueues();
    }
    JqConfig* config = JqConfig::instance();
    if (!config->getBoolValue("execute_jobs"))
        return false;
    KLOG(JQ, KDebug::KDBG3) << "Checking queues list from DB";
    try {
        if (JqDb::init(config))
            JqDb::updateQueueCache();
        const QMap<qint64, JqQueueInfo> now = JqDb::getActiveQueues();
        bool changed = now.size() != last.size();
        for (auto it = now.cbegin(); !changed && it != now.cend(); ++it)
            changed = !last.contains(it.key()) || !sameQueue(last.value(it.key()), it.value());
        last = now;
        return changed;
    } catch (const KException&) {
        return false;
    }
}

void JqScheduler::doNotifyNCA(KDbConnectionPtr connection, int type, int severity)
{
    KLOG(JQ, KDebug::KDBG1) << "Adding NCA notification message of type:" << type << "and severity of" << severity;
    try {
        JqConfig* config = JqConfig::instance();
        KMessageCenterWriter writer(JQ, config->installDir(), QString::fromLocal8Bit(config->dataDir()));
        KNotificationEntry entry(config->nodeId(), JQ);
        entry.setType(type);
        entry.setSeverity(severity);
        if (!connection || connection->isSQlite())
            writer.update(entry);
        else
            writer.update(entry, connection);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Error while adding NCA notification message." << e.what();
    }
}
