#include "NCAAuditHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "NCAAuditProgress.h"
#include "NCAAuditReporterThread.h"
#include "NCAAuditWriter.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectives.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCANodeRestartEvent.h"
#include "NCAVHostEvent.h"
#include "NCAWebApiClient.h"

#include <QtCore/QStringList>
#include <QtSql/QSqlRecord>

namespace
{
const int kNoAudit = -1;

NCAAuditWriterIniData writerSettings(const NCAConfig& config)
{
    NCAAuditWriterIniData data;
    data.installDir = config._installDir;
    data.dataDir = config._dataDir;
    data.nodeId = config._nodeId;
    data.nodeIp = config._nodeIp;
    return data;
}
} // namespace

NCAAuditHandler::NCAAuditHandler(NCAEventDispatcher* dispatcher, const NCAConfig& config)
    : KEventHandler(dispatcher), _writer(new NCAAuditWriter(NCA_LOG, writerSettings(config))), _reporter(nullptr),
      _idleSeen(false), _lastConfValid(false)
{
    connectAll(true);
}

NCAAuditHandler::~NCAAuditHandler()
{
    connectAll(false);
    if (_reporter) {
        _reporter->wait();
        delete _reporter;
    }
    delete _writer;
}

void NCAAuditHandler::connectAll(bool on)
{
    using H = NCAAuditHandler;
    namespace E = NCAEventId;
    auto link = [this, on](int id, auto method) {
        if (on)
            connectEvent(id, this, method);
        else
            disconnectEvent(id, this, method);
    };
    link(E::ClusterDisconnectStarts, &H::onClusterDisconnectStart);
    link(E::ClusterDisconnectEnded, &H::onClusterDisconnectEnd);
    link(E::ClusterJoinStarts, &H::onJoinClusterStart);
    link(E::ClusterJoinEnded, &H::onJoinClusterEnd);
    link(E::ClusterJoinEndedBeforeRestart, &H::onJoinClusterEndBeforeRestart);
    link(E::ServerDisablingStarts, &H::onDisableServerStart);
    link(E::ServerDisablingEnded, &H::onDisableServerEnd);
    link(E::ServerEnablingStarts, &H::onEnableServerStart);
    link(E::ServerEnablingEnded, &H::onEnableServerEnd);
    link(E::DirectivesModified, &H::onDirectivesModified);
    link(E::ServerRestartStarts, &H::onServerRestartStart);
    link(E::NodeRestartEnded, &H::onServerRestartEnd);
    link(E::ExtensionStatusChanged, &H::onExtensionStatusChanged);
    link(E::CacheClearStarts, &H::onCacheClearStart);
    link(E::CacheClearFailed, &H::onCacheClearEndedError);
    link(E::CacheClearEnded, &H::onCacheClearEnded);
    for (int id = 28; id <= 43; ++id)
        link(id, &H::onDaemonRestart);
    link(E::Idle, &H::onIdle);
    link(E::VHostRedeployed, &H::onVhostAuditSuccess);
    link(E::VHostRedeployFailed, &H::onVhostAuditError);
    link(E::VHostManaged, &H::onVhostAuditSuccess);
    link(E::VHostUnmanaged, &H::onVhostAuditSuccess);
    link(E::VHostManageFailed, &H::onVhostAuditError);
    link(E::VHostUnmanageFailed, &H::onVhostAuditError);
    link(E::VHostModified, &H::onVhostAuditSuccess);
    link(E::CodeTraceDumpsDeleted, &H::onDeleteCalltraceFilesDone);
    link(E::ToolbarDataCleared, &H::onReqbarClearSuccess);
    link(E::ToolbarDataClearFailed, &H::onReqbarClearError);
}

void NCAAuditHandler::writeRows(KDbConnection* connection, int auditId, std::initializer_list<int> progress,
                                const QString& extraData)
{
    _writer->setConnection(connection);
    for (int value : progress) {
        NCAAuditProgress item(auditId, 0, QString(), NCAAuditProgress::PROGRESS(value));
        item._extraData = extraData;
        _writer->write(item);
    }
}

// --- Progress rows ----------------------------------------------------------

void NCAAuditHandler::onClusterDisconnectStart(NCAEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {0, 1, 2});
}

void NCAAuditHandler::onClusterDisconnectEnd(NCAEvent&) {}

void NCAAuditHandler::onJoinClusterStart(NCAJoinClusterEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {1});
}

void NCAAuditHandler::onJoinClusterEndBeforeRestart(NCAJoinClusterEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {2});
}

void NCAAuditHandler::onJoinClusterEnd(NCAJoinClusterEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {event._succeeded ? 2 : 3});
}

void NCAAuditHandler::onServerRestartStart(NCANodeRestartEvent& event)
{
    // Only a restart announced first (event 7) is an audited step.
    if (event._taskAuditId != kNoAudit && event._restartFlag)
        writeRows(event._connection, event._taskAuditId, {1});
}

void NCAAuditHandler::onServerRestartEnd(NCANodeRestartEvent& event)
{
    if (event._taskAuditId != kNoAudit)
        writeRows(event._connection, event._taskAuditId, {2});
}

void NCAAuditHandler::onDisableServerStart(NCADisableServerEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {0, 1});
}

void NCAAuditHandler::onDisableServerEnd(NCADisableServerEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {event._flag ? 2 : 3});
}

void NCAAuditHandler::onEnableServerStart(NCAEnableServerEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {1});
}

void NCAAuditHandler::onEnableServerEnd(NCAEnableServerEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {event._flag ? 2 : 3});
}

void NCAAuditHandler::onDirectivesModified(NCADirectivesModifiedEvent& event)
{
    if (event._auditId == kNoAudit)
        return;
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    for (auto it = event._changes.cbegin(); it != event._changes.cend(); ++it) {
        KJSONElement entry = KJSONElement::createObject(QString());
        entry.append(KJSONElement(QStringLiteral("name"), it.key(), 4));
        // Secret values (passwords) would otherwise be stored, mailed and
        // posted in the clear.
        entry.append(
            KJSONElement(QStringLiteral("oldValue"), NCADirectives::shownValue(it.key(), it.value().first), 4));
        entry.append(
            KJSONElement(QStringLiteral("newValue"), NCADirectives::shownValue(it.key(), it.value().second), 4));
        array.arrayAppend(entry);
    }
    const QString extraData = array.format(true);
    QList<NCAAuditProgress> items;
    for (int value : {1, 2}) {
        NCAAuditProgress item(event._auditId, 0, QString(), NCAAuditProgress::PROGRESS(value));
        item._extraData = extraData;
        items << item;
    }
    _writer->setConnection(event._connection);
    _writer->write(items);
}

void NCAAuditHandler::onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event)
{
    if (event._auditId == kNoAudit)
        return;
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    array.arrayAppend(event._extensionName);
    if (!event._requiresRestart)
        array.arrayAppend(QStringLiteral("No change was required"));
    writeRows(event._connection, event._auditId, {2}, array.format(true));
}

void NCAAuditHandler::onDaemonRestart(NCADaemonRestartEvent& event)
{
    if (event._auditId == kNoAudit)
        return;
    static const char* const names[] = {"PHP", "eventd", "sessd", "taskd", "apd", "jb", "", "Lighttpd"};
    const int id = event._eventId;
    if (id < 28 || id > 43)
        return;
    const int pair = (id - 28) / 2;
    const bool ended = (id % 2) == 1;
    // The statistics daemon's pair (40, 41) is recorded as ended both times.
    const int progress = (ended || pair == 6) ? 2 : 1;
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    KJSONElement entry = KJSONElement::createObject(QString());
    entry.append(KJSONElement(QStringLiteral("daemon"), QString::fromLatin1(names[pair]), 4));
    entry.append(
        KJSONElement(QStringLiteral("reload"), event._isReload ? QStringLiteral("1") : QStringLiteral("0"), 4));
    array.arrayAppend(entry);
    writeRows(event._connection, event._auditId, {progress}, array.format(true));
}

void NCAAuditHandler::onCacheClearStart(NCAEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {1});
}

void NCAAuditHandler::onCacheClearEnded(NCAEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {2});
}

void NCAAuditHandler::onCacheClearEndedError(NCAEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {3});
}

void NCAAuditHandler::onVhostAuditSuccess(NCAVHostEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection.Get(), event._auditId, {2});
}

void NCAAuditHandler::onVhostAuditError(NCAVHostEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection.Get(), event._auditId, {3});
}

void NCAAuditHandler::onDeleteCalltraceFilesDone(NCAEvent& event)
{
    if (event._auditId != kNoAudit)
        writeRows(event._connection, event._auditId, {2});
}

void NCAAuditHandler::onReqbarClearSuccess(NCAEvent& event)
{
    writeRows(event._connection, event._auditId, {2});
}

void NCAAuditHandler::onReqbarClearError(NCAEvent& event)
{
    writeRows(event._connection, event._auditId, {3});
}

// --- Report pass ------------------------------------------------------------

void NCAAuditHandler::onIdle(NCAIdleEvent& event)
{
    onIdleAt(event, QDateTime::currentDateTime());
}

void NCAAuditHandler::onIdleAt(NCAIdleEvent& event, const QDateTime& now)
{
    if (!_idleSeen) {
        _idleSeen = true;
        _startupTime = now;
        _lastReport = now;
    }
    if (_lastReport.secsTo(now) <= 59)
        return;
    _lastReport = now;
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCAAuditHandler::onIdle for reporting";

    if (_reporter) {
        if (_reporter->isRunning()) {
            KLOG(NCA_LOG, KDebug::KDBG3) << "NCAAuditHandler: reporting thread still running";
            return;
        }
        delete _reporter;
        _reporter = nullptr;
    }
    if (!event._connection || !event._config)
        return;
    try {
        QString emails;
        QString url;
        KSafeSqlQuery settings(event._connection->getDatabase(), true);
        settings.execWithRetries(QStringLiteral("select PROPERTY_NAME, PROPERTY_VALUE from NCA_AUDIT_PROPERTIES"),
                                 NCA_LOG, 10);
        while (settings.next()) {
            const QString name = settings.value(0).toString();
            if (name == QLatin1String("AUDIT_EMAIL"))
                emails = settings.value(1).toString();
            else if (name == QLatin1String("AUDIT_URL"))
                url = settings.value(1).toString();
        }
        KLOG(NCA_LOG, KDebug::KDBG3) << "NCAAuditHandler: email:" << emails << ", url:" << url;
        if (emails.isEmpty() && url.isEmpty()) {
            _lastConfValid = false;
            return;
        }
        // Only actions created after reporting was switched on are reported.
        if (!_lastConfValid)
            _startupTime = now;
        _lastConfValid = true;

        KSafeSqlQuery entries(event._connection->getDatabase(), true);
        entries.execWithRetries(
            QStringLiteral("select * from NCA_AUDIT_PROGRESS LEFT JOIN NCA_AUDIT ON (NCA_AUDIT.AUDIT_ID = "
                           "NCA_AUDIT_PROGRESS.AUDIT_ID) WHERE NCA_AUDIT.ACTION_TIME IS NULL AND "
                           "NCA_AUDIT_PROGRESS.PROGRESS IN (%1,%2) AND NCA_AUDIT.CREATION_TIME > %3")
                .arg(2)
                .arg(3)
                .arg(_startupTime.toSecsSinceEpoch()),
            NCA_LOG, 10);
        const QSqlRecord record = entries.record();
        const int auditId = record.indexOf(QStringLiteral("AUDIT_ID"));
        const int userName = record.indexOf(QStringLiteral("USERNAME"));
        const int remoteAddress = record.indexOf(QStringLiteral("REMOTE_ADDR"));
        const int progress = record.indexOf(QStringLiteral("PROGRESS"));
        const int auditType = record.indexOf(QStringLiteral("AUDIT_TYPE"));
        const int extraData = record.indexOf(QStringLiteral("EXTRA_DATA"));
        const int creationTime = record.indexOf(QStringLiteral("CREATION_TIME"));
        QList<NCAAuditReport> reports;
        QStringList ids;
        while (entries.next()) {
            NCAAuditReport report;
            report._auditId = entries.value(auditId).toUInt();
            report._origin = entries.value(remoteAddress).toString();
            report._userName = entries.value(userName).toString();
            report._auditType = entries.value(auditType).toUInt();
            report._progress = entries.value(progress).toUInt();
            report._time = QDateTime::fromSecsSinceEpoch(entries.value(creationTime).toLongLong());
            report._extraData = entries.value(extraData).toString();
            reports << report;
            ids << QString::number(entries.value(auditId).toInt());
        }
        if (reports.isEmpty())
            return;
        KLOG(NCA_LOG, KDebug::KDBG2) << "NCAAuditHandler: have" << reports.size() << "entries to report";

        KSafeSqlQuery mark(event._connection->getDatabase(), true);
        mark.prepare(QStringLiteral("UPDATE NCA_AUDIT SET ACTION_TIME = :time WHERE AUDIT_ID IN (%1)")
                         .arg(ids.join(QLatin1Char(','))));
        mark.bindValue(QStringLiteral(":time"), quint32(QDateTime::currentSecsSinceEpoch()));
        mark.execWithRetries(NCA_LOG, 10);

        const NCAConfig& config = *event._config;
        // The GUI's configured port rather than a fixed one.
        auto* client = new NCAWebApiClient(NCA_LOG, QStringLiteral("127.0.0.1:%1").arg(config._guiPort),
                                           config._webApiKey, config._confDir, config._dataDir);
        _reporter = new NCAAuditReporterThread(config, client, reports, emails, url);
        _reporter->start();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAAuditHandler:" << e.what();
    }
}
