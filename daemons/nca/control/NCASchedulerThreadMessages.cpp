// The scheduler's event slots and the end of its check cycle: findings become
// node messages, message-centre notifications, directive audit entries and
// the node's status code.
#include "NCASchedulerThread.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KNotificationEntry.h"
#include "KScanDir.h"
#include "NCAAuditItem.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADirectiveBlueprintError.h"
#include "NCADirectives.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCALog.h"
#include "NCAMessageEntryEvent.h"
#include "NCAMismatchFileError.h"
#include "NCANetwork.h"
#include "NCANodeStatus.h"
#include "NCANotificationsHandler.h"
#include "NCANotificationsManager.h"
#include "NCAStatusCode.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <functional>
#include <mutex>

namespace
{
// The number goes into a message's _context, by which doWriteMessage later tells directive
// findings, which get an audit entry, from the others.
enum Context
{
    ContextExtension = 0,
    ContextDirective = 1,
    ContextDaemon = 2,
    ContextSyncedFile = 7
};

// These two states concern a restart that is due or under way. A check cycle must not replace them
// with OK or ERROR, or the node would no longer show it.
bool keepsItsStatus(int status)
{
    return status == nca::STATUS_RESTART_REQUIRED || status == nca::STATUS_SERVER_RESTARTING;
}

QString statusName(int status)
{
    return QString::fromLatin1(nca::getStatusCodeAsString(nca::StatusCode(status)));
}

/// The end of a cycle's writes, tried as one unit: a failure has rolled all
/// of them back, and the unit runs again, up to 10 times a second apart.
void asOneUnit(const std::function<void()>& unit)
{
    // Ten runs at most, with nine pauses between them; the tenth failure goes to the caller
    // without a further wait. Since the unit may run several times, it has to reset whatever
    // captured state an earlier attempt changed.
    for (int attempt = 1;; ++attempt) {
        try {
            unit();
            return;
        } catch (const KException& e) {
            // A stop that gave the database up does not try it again.
            if (attempt >= 10 || KDbMysqlWait::givenUp())
                throw;
            KLOG(NCA_LOG, KDebug::KWARNING)
                << "The node's messages and status were not stored, trying again:" << e.what();
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
}

} // namespace

// --- Message slots ----------------------------------------------------------

void NCASchedulerThread::addMessage(int context, int severity, int type, const QString& key, const QString& details,
                                    const QString& file)
{
    // Only collects in memory; nothing reaches the database before doUpdateMessages runs at the
    // end of the cycle.
    NCAMessage message;
    message._nodeId = _nodeId;
    message._context = context;
    message._severity = severity;
    message._type = type;
    message._key = key;
    message._details = details;
    message._file = file;
    messages.append(message);
}

void NCASchedulerThread::onBlueprintdirectiveError(NCADirectiveBlueprintError& event)
{
    // Secret values stay out of the messages the GUI shows and the audit.
    KJSONRoot root(5);
    KJSONElement details = root.toElement();
    // The order name, expected, actual is relied on by doWriteAuditForModifiedDirective, which
    // reads the array by position and takes the expected value as the old one and the actual value
    // as the new one.
    details.arrayAppend(event._directiveName);
    details.arrayAppend(NCADirectives::shownValue(event._directiveName, event._expectedValue));
    details.arrayAppend(NCADirectives::shownValue(event._directiveName, event._actualValue));
    addMessage(ContextDirective, 1, NCAMessage::DirectiveDiffers, event._directiveName, details.format(true),
               event._iniFile);
}

void NCASchedulerThread::onExtensionMissing(NCAExtBlueprintError& event)
{
    addMessage(ContextExtension, 2, NCAMessage::ExtensionMissing, event._extensionName);
}

void NCASchedulerThread::onExtensionNotLoaded(NCAExtBlueprintError& event)
{
    addMessage(ContextExtension, 1, NCAMessage::ExtensionNotLoaded, event._extensionName);
}

void NCASchedulerThread::onExtensionNotInstalled(NCAExtBlueprintError& event)
{
    addMessage(ContextExtension, 2, NCAMessage::ExtensionNotInstalled, event._extensionName);
}

void NCASchedulerThread::onDaemonOffline(NCADaemonOfflineEvent& event)
{
    addMessage(ContextDaemon, 2, NCAMessage::DaemonOffline, event._daemonName);
}

void NCASchedulerThread::onWebServerDown(NCAEvent& /*event*/)
{
    addMessage(ContextDaemon, 2, NCAMessage::WebServerNotResponding, QStringLiteral("PHP"));
}

void NCASchedulerThread::onSessdStdby(NCAEvent& /*event*/)
{
    addMessage(ContextDaemon, 2, NCAMessage::SessdStandby, QStringLiteral("sessd"));
}

void NCASchedulerThread::onSessdErrorMode(NCAEvent& /*event*/)
{
    addMessage(ContextDaemon, 2, NCAMessage::SessdErrorMode, QStringLiteral("sessd"));
}

void NCASchedulerThread::onSessdShutdownFailed(NCAEvent& event)
{
    // Only the text before the first NUL character becomes the details: "timeout", NUL, "x" gives
    // "timeout". Without a NUL the whole text is used.
    const int end = event._text.indexOf(QChar(0));
    addMessage(ContextDaemon, 1, NCAMessage::SessdShutdownFailed, QStringLiteral("sessd"),
               end < 0 ? event._text : event._text.left(end));
}

void NCASchedulerThread::onFileContentMismatch(NCAMismatchFileError& event)
{
    KJSONRoot root(5);
    KJSONElement details = root.toElement();
    details.arrayAppend(event._name);
    details.arrayAppend(event._dbContent);
    details.arrayAppend(event._diskContent);
    // Shares its type with the directive findings and differs from them by context, which is why
    // doWriteMessage tests both before it writes a directive audit entry.
    addMessage(ContextSyncedFile, 2, NCAMessage::DirectiveDiffers, event._name, details.format(false), event._path);
}

// --- End of a cycle ---------------------------------------------------------

void NCASchedulerThread::doUpdateMessages()
{
    NCANodeStatus status;
    status.loadByNodeId(connection, _nodeId);
    // Notifications are brought up to date in a transaction of their own. When that fails, the
    // messages and the status are still written.
    try {
        doUpdateNotifications();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to update notification:" << e.what();
    }
    // Updating the status here would write to a node that was removed on purpose.
    if (status.isDeleted()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Will not update node status since it was forced removed";
        return;
    }
    status.setNodeId(_nodeId);
    status.setNodeIp(nodeIp.toLocal8Bit());
    // A name already stored is kept; the host name merely fills a gap.
    if (status.nodeName().isEmpty())
        status.setNodeName(_hostName);
    if (status.nodeName().isEmpty()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node Status entry has no node name, will not update NCA_NODES table";
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG3) << "Current node status is:" << statusName(status.statusCode());
    // Only the lowest bit follows the marker and the other flags keep their values: 6 becomes 7
    // with it, and 7 becomes 6 without it.
    if (NCANodeStatus::checkForDebuggerMarker(config._serverInfo))
        status.setServerFlags(status.serverFlags() | 1);
    else
        status.setServerFlags(status.serverFlags() & ~1);

    if (messages.isEmpty()) {
        // The status code stays as loaded, while the address, name and flags set above are still
        // stored. The node's earlier messages are not deleted on this path.
        if (keepsItsStatus(status.statusCode())) {
            status.update(connection);
            KLOG(NCA_LOG, KDebug::KDBG3) << "Node status updated successfully to" << statusName(status.statusCode());
            return;
        }
        // The status and the messages change together or not at all.
        asOneUnit([&] {
            KDbTransaction transaction(connection.Get());
            status.setStatusCode(nca::STATUS_OK);
            status.update(connection);
            NCAMessage::deleteByNode(connection, _nodeId);
            transaction.commitWithRetries(10);
        });
        KLOG(NCA_LOG, KDebug::KDBG3) << "Node status updated successfully to" << statusName(status.statusCode());
        return;
    }
    // While a restart is pending, neither this cycle's findings nor the fields set above are
    // written; the next cycle starts with an empty list and collects them afresh.
    if (keepsItsStatus(status.statusCode())) {
        KLOG(NCA_LOG, KDebug::KDBG2) << "Node status remains RESTART_REQUIRED state";
        return;
    }
    // The messages, their audit rows and the node's row: each attempt writes
    // all of them from the cycle's findings, which stay until it is done.
    const QList<NCAMessage> found = messages;
    bool failed = false;
    asOneUnit([&] {
        KDbTransaction transaction(connection.Get());
        // doWriteMessage empties the list. Without this copy back, a second attempt would delete
        // the old messages, insert none and record the node as OK although there were findings.
        messages = found;
        // A KException while writing messages is caught inside doWriteMessage and comes back
        // through the flag, so it does not trigger another attempt. One thrown by the status
        // update or the commit below does.
        const bool saved = doWriteMessage(&failed);
        if (failed) {
            // Nothing of this cycle stays: the previous messages and status
            // stand until a cycle can write its findings whole.
            transaction.rollback();
            return;
        }
        // The list was not empty and nothing failed, so saved can be false only if
        // doFixErrorIfPossible dealt with every finding; the node then counts as OK and loses its
        // reason text.
        status.setStatusCode(saved ? nca::STATUS_ERROR : nca::STATUS_OK);
        if (!saved)
            status.setReason(QString());
        status.update(connection);
        transaction.commitWithRetries(10);
    });
    if (!failed)
        KLOG(NCA_LOG, KDebug::KDBG2) << "Node status updated to:" << statusName(status.statusCode());
}

bool NCASchedulerThread::doWriteMessage(bool* failed)
{
    int saved = 0;
    try {
        // The delete and the inserts in one transaction: a reader never sees
        // the node without its messages, and a failure keeps the old ones.
        KDbTransaction transaction(connection.Get());
        NCAMessage::deleteByNode(connection, _nodeId);
        for (NCAMessage& message : messages) {
            if (doFixErrorIfPossible(message))
                continue;
            message.save(connection);
            if (message._context == ContextDirective && message._type == NCAMessage::DirectiveDiffers)
                doWriteAuditForModifiedDirective(connection, message);
            ++saved;
        }
        transaction.commitWithRetries(10);
    } catch (const KException& e) {
        // The inserts counted so far are void: if the third of three messages fails, the result is
        // false and not "two saved".
        saved = 0;
        if (failed)
            *failed = true;
        KLOG(NCA_LOG, KDebug::KERROR) << "Failed to insert message entry." << e.what();
    }
    // Emptied after success and failure alike, so a caller that wants to try again must keep its
    // own copy.
    messages.clear();
    return saved > 0;
}

void NCASchedulerThread::doWriteAuditForModifiedDirective(KDbConnectionPtr conn, const NCAMessage& message)
{
    NCAAuditItem item(NCA_LOG);
    item._auditType = 7;
    item._requestInterface = 2;
    item._auditKey = message._key;
    const QFileInfo file(message._file);
    // Without the file there is no modification time to identify the change by, so no entry is
    // written.
    if (message._file.isEmpty() || !file.exists())
        return;
    // The file's modification time, not the current time, stands for the change. Each later cycle
    // that finds the same edit arrives at the same value, which lets the lookup below recognise
    // it.
    item._creationTime = qint32(file.lastModified().toSecsSinceEpoch());
    try {
        KJSONRoot root(message._details);
        const KJSONElement details = root.toElement();
        if (details.isArray() && details.arraySize() == 3) {
            KJSONRoot extra(5);
            KJSONElement outer = extra.toElement();
            KJSONElement inner = KJSONElement::createArray(QString());
            // The details "memory_limit", "128M", "256M" become "Directive modified: memory_limit.
            // Old Value: 128M, New Value: 256M". Passing all three to one arg() call matters: with
            // chained calls, a value containing "%2" would itself be substituted.
            inner.arrayAppend(QStringLiteral("Directive modified: %1. Old Value: %2, New Value: %3")
                                  .arg(details.arrayItem(0).toString(), details.arrayItem(1).toString(),
                                       details.arrayItem(2).toString()));
            outer.arrayAppend(inner);
            item._extraData = outer.format(true);
        }
    } catch (const KException&) {
        // Details that are not the expected array leave the extra data empty.
    }
    try {
        // That change of the file was audited already.
        if (item.exists(conn))
            return;
        // A new row with the id the database gives it, which the progress
        // entry then names.
        item.save(conn);
    } catch (const KException& e) {
        // The finding itself matters more than its audit entry.
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to write the audit entry of directive" << message._key << ":"
                                        << e.what();
        // The progress entry refers to the id of the saved row, so without that row there is
        // nothing to write it for.
        return;
    }
    NCAAuditWriterIniData settings;
    settings.installDir = config._installDir;
    settings.dataDir = config._dataDir;
    settings.nodeId = config._nodeId;
    settings.nodeIp = config._nodeIp;
    NCAAuditWriter writer(NCA_LOG, settings);
    writer.setConnection(conn.Get());
    // The change on disk has already happened when it is found, so its progress is recorded as
    // finished straight away.
    writer.write(NCAAuditProgress(item._auditId, config._nodeId, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));
}

void NCASchedulerThread::doUpdateNotifications()
{
    QList<KNotificationEntry> entries;
    QSet<int> types;
    if (_notificationsHandler) {
        for (const KNotificationEntry& entry : _notificationsHandler->pendingEntries()) {
            // One notification per type: pending entries of types 5, 5 and 8 leave two, and the
            // first of type 5 supplies severity and text.
            if (types.contains(entry.getType()))
                continue;
            types.insert(entry.getType());
            entries.append(entry);
        }
    }
    QList<KNotificationEntry> announced;
    KDbTransaction::run(
        connection.Get(), 5,
        [&] {
            doClearNotifications();
            for (const KNotificationEntry& entry : entries) {
                // This event is never dispatched; it carries the configuration, connection and
                // text into report().
                NCAEvent event(-1, &config, connection.Get());
                event._auditId = 0;
                event._text = QString::fromUtf8(entry.getExtraData());
                bool inserted = false;
                NCANotificationsManager::report(event, entry.getType(), entry.getSeverity(), nullptr, false, &inserted);
                // Only entries that were newly inserted are announced, so a problem that persists
                // over many cycles is not announced again in each.
                if (inserted)
                    announced.append(entry);
            }
        },
        [&](const KException&) { announced.clear(); });
    // Queued after the transaction, so no listener hears of an entry that was rolled back; the
    // failure callback above empties the list for the same reason. The loop delivers these events
    // later in the same pass.
    for (const KNotificationEntry& entry : announced)
        _bus->addPendingEvent(NCAMessageEntryEvent(entry.getType(), entry.getSeverity()));
}

void NCASchedulerThread::doClearNotifications()
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Clearing old notifications...";
    const QSet<int> shown = NCANotificationsManager::getTypesForScheduler(connection);
    QSet<int> pending;
    if (_notificationsHandler) {
        for (const KNotificationEntry& entry : _notificationsHandler->pendingEntries())
            pending.insert(entry.getType());
    }
    // Shown but no longer found goes; found but not shown goes too, so that
    // its entry is written anew; shown and found again keeps counting.
    const QSet<int> kept = QSet<int>(shown).intersect(pending);
    // With types 1 and 2 shown and 2 and 3 pending, kept is 2 and removed becomes 1 and 3. The
    // explicit copies are needed because unite, intersect and subtract change the set they are
    // called on.
    QSet<int> removed = QSet<int>(shown).unite(pending);
    removed.subtract(kept);
    for (int type : removed)
        NCANotificationsManager::remove(connection, type, _nodeId);
}

// A result of true would make doWriteMessage skip the finding, leaving it out of the messages and
// the audit.
bool NCASchedulerThread::doFixErrorIfPossible(const NCAMessage& /*message*/)
{
    return false;
}

// False covers every case without a confirmed match: the daemon gave no value, the value differs,
// or a KException was thrown by the query or the blueprint update.
bool NCASchedulerThread::doCheckDirectiveWithDaemon(const QString& daemon, const NCAMessage& message,
                                                    const QString& expected)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Reading memory value for directive" << message._key << "from daemon:" << daemon;
    try {
        QString value;
        {
            // The lock covers finding the daemon and the query to it, and is released before the
            // blueprint is updated, so other users of the network object do not wait for the
            // database.
            std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
            NCANetwork& network = NCANetwork::get();
            if (!network.getDirectiveValue(network.getDaemon(daemon), message._key, value))
                return false;
        }
        if (KScanDir::compareStrings(value, expected)) {
            doUpdateBlueprintForDirective(message._key, value, NCADirectives::DIRECTIVE_DAEMON);
            return true;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "Values do not match, error message will be added";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Unable to query daemon for directive value." << e.what();
    }
    return false;
}

void NCASchedulerThread::doUpdateBlueprintForDirective(const QString& name, const QString& value, int type)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating blueprint for directive:" << name
                                 << "with new value:" << NCADirectives::shownValue(name, value);
    NCADirectives row =
        NCADirectives::loadDirective(connection, name, NCADirectives::DirectiveType(type), QString(), QString());
    // An empty name means no matching row was loaded; the blueprint is then left as it is and no
    // new row is added.
    if (row.name.isEmpty())
        return;
    row.diskValue = value;
    row.update(connection);
}
