/*
 * Queries the sibling daemons one after another and turns bad answers into events on the
 * scheduler's dispatcher. The main loop takes the network lock anew for each query, and the
 * session daemon's answer gets a second look at its clustering code. A query that throws is logged
 * without an event, and a restart noticed before a query or after a failed one ends the pass.
 */
#include "KCheckDamonStatus.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADirectives.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANetwork.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"

#include <QtCore/QList>
#include <QtCore/QPair>

#include <mutex>

namespace
{
// Reads the state anew on each call, because a restart can begin while process is halfway through
// its list.
bool restartInProgress()
{
    return NCARestartManager::get()->state() == NCARestartManager::Busy;
}

void raise(NCASchedulerThread* scheduler, int eventId, const QString& payload = QString())
{
    NCAEvent event(eventId, &scheduler->config, scheduler->connection.Get());
    event._text = payload;
    scheduler->eventDispatcher()->processEvent(event);
}

void raiseOffline(NCASchedulerThread* scheduler, const QString& name)
{
    NCADaemonOfflineEvent event(NCAEventId::DaemonOffline, &scheduler->config, scheduler->connection.Get());
    event._daemonName = name;
    scheduler->eventDispatcher()->processEvent(event);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Daemon" << name << "is not responding";
}
} // namespace

KCheckDamonStatus::KCheckDamonStatus() : KScheduledTaskInterface("checkDaemonStatus") {}

KCheckDamonStatus::~KCheckDamonStatus() = default;

NCADaemonStatus KCheckDamonStatus::doCheckDaemonStatus(const QString& channelName)
{
    // Held for both the channel lookup and the query, as both use the shared network object; it is
    // released between daemons, so other users of the network can get in during a pass.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    NCANetwork& network = NCANetwork::get();
    return network.getDaemonStatus(network.daemonFromChannel(channelName), 5);
}

void KCheckDamonStatus::process(NCASchedulerThread* scheduler)
{
    // Each pair holds the channel to query and the name that goes into the offline event, so
    // "nca_apd" is asked and "apd" is reported.
    QList<QPair<QString, QString>> daemons{{QStringLiteral("nca_eventd"), QStringLiteral("eventd")},
                                           {QStringLiteral("nca_apd"), QStringLiteral("apd")},
                                           {QStringLiteral("nca_statsd"), QStringLiteral("statsd")},
                                           {QStringLiteral("nca_taskd"), QStringLiteral("taskd")}};
    // The session daemon serves a cluster, whose nodes share a MySQL database.
    if (scheduler->connection && !scheduler->connection->isSQlite())
        daemons.append({QStringLiteral("nca_sessd"), QStringLiteral("sessd")});
    for (const auto& daemon : daemons) {
        if (restartInProgress()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Restart is in progress check daemon status check";
            return;
        }
        try {
            const NCADaemonStatus status = doCheckDaemonStatus(daemon.first);
            // For the session daemon only DAEMON_OFFLINE counts as offline, while the others are
            // reported for anything but STATUS_OK. Code 21 raises an event only if its text
            // contains "graceful" in any case, and that text travels with the event.
            if (daemon.second == QLatin1String("sessd")) {
                if (status.statusCode == NCADaemonStatus::DAEMON_OFFLINE)
                    raiseOffline(scheduler, daemon.second);
                else if (status.statusCode == 21 &&
                         status.customStatusString.contains(QLatin1String("graceful"), Qt::CaseInsensitive))
                    raise(scheduler, NCAEventId::SessdShutdownFailed, status.customStatusString);
                doCheckSessionClustering(scheduler, status);
            } else if (status.statusCode != NCADaemonStatus::STATUS_OK) {
                raiseOffline(scheduler, daemon.second);
            }
        } catch (const KException& e) {
            // A restart may have begun after the check at the top of the loop and caused this
            // exception, so it is not logged as an error then. Otherwise the loop goes on with the
            // next daemon.
            if (restartInProgress()) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Restart is in progress check daemon status check";
                return;
            }
            KLOG(NCA_LOG, KDebug::KERROR) << "error while checking daemon status:" << e.what();
        }
    }
}

void KCheckDamonStatus::doCheckSessionClustering(NCASchedulerThread* scheduler, const NCADaemonStatus& status)
{
    // Loaded on each call, so a changed save handler counts from the next pass. With a value such
    // as "files" the clustering code is ignored.
    const NCADirectives handler =
        NCADirectives::loadDirective(scheduler->connection, QStringLiteral("session.save_handler"),
                                     NCADirectives::DIRECTIVE_PHP_EXTENSION, QString(), QString());
    if (handler.name.isEmpty() || handler.diskValue != QLatin1String("cluster"))
        return;
    // Code 2 is the one that raises nothing: 1 gives the standby event, 5 the failed shutdown, and
    // any other, such as 0 or 3, the error event.
    if (status.customStatusCode == 1) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Session clustering is in STDBY mode while it should be STATUS_OK";
        raise(scheduler, NCAEventId::SessdStandby);
    } else if (status.customStatusCode == 5) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Session clustering is in SC_STATUS_SHUTDOWN_FAILED status";
        raise(scheduler, NCAEventId::SessdShutdownFailed);
    } else if (status.customStatusCode != 2) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Session clustering is in error mode while it should be STATUS_OK";
        raise(scheduler, NCAEventId::SessdError);
    }
}
