#ifndef NCAAUDITHANDLER_H
#define NCAAUDITHANDLER_H

#include "KEventHandler.h"

#include <QtCore/QDateTime>

#include <initializer_list>

class KDbConnection;
class NCAAuditProgress;
class NCAAuditReporterThread;
class NCAAuditWriter;
class NCAConfig;
class NCADaemonRestartEvent;
class NCADirectivesModifiedEvent;
class NCADisableServerEvent;
class NCAEnableServerEvent;
class NCAEvent;
class NCAEventDispatcher;
class NCAExtentionStatusChangedEvent;
class NCAIdleEvent;
class NCAJoinClusterEvent;
class NCANodeRestartEvent;
class NCAVHostEvent;

/// Bridges the daemon's bus and the audit trail: the events that start and
/// end audited actions become NCA_AUDIT_PROGRESS rows for the audit id they
/// carry, and once a minute the ended actions are reported by mail and/or
/// form post from a background thread.
class NCAAuditHandler : public KEventHandler
{
public:
    NCAAuditHandler(NCAEventDispatcher* dispatcher, const NCAConfig& config);
    ~NCAAuditHandler() override;

    void onClusterDisconnectStart(NCAEvent& event);
    void onClusterDisconnectEnd(NCAEvent& event);
    void onJoinClusterStart(NCAJoinClusterEvent& event);
    void onJoinClusterEnd(NCAJoinClusterEvent& event);
    void onJoinClusterEndBeforeRestart(NCAJoinClusterEvent& event);
    void onDisableServerStart(NCADisableServerEvent& event);
    void onDisableServerEnd(NCADisableServerEvent& event);
    void onEnableServerStart(NCAEnableServerEvent& event);
    void onEnableServerEnd(NCAEnableServerEvent& event);
    void onServerRestartStart(NCANodeRestartEvent& event);
    void onServerRestartEnd(NCANodeRestartEvent& event);
    void onDirectivesModified(NCADirectivesModifiedEvent& event);
    void onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event);
    void onDaemonRestart(NCADaemonRestartEvent& event);
    void onCacheClearStart(NCAEvent& event);
    void onCacheClearEnded(NCAEvent& event);
    void onCacheClearEndedError(NCAEvent& event);
    void onVhostAuditSuccess(NCAVHostEvent& event);
    void onVhostAuditError(NCAVHostEvent& event);
    void onDeleteCalltraceFilesDone(NCAEvent& event);
    void onReqbarClearSuccess(NCAEvent& event);
    void onReqbarClearError(NCAEvent& event);
    void onIdle(NCAIdleEvent& event);

    /// The idle step at a given time (the report pass runs at most once a minute).
    void onIdleAt(NCAIdleEvent& event, const QDateTime& now);
    /// The report thread of the last pass that had entries; null before.
    NCAAuditReporterThread* reporterThread() const { return _reporter; }

private:
    void connectAll(bool connect);
    /// Writes rows for the event's audit id, one write per progress value.
    void writeRows(KDbConnection* connection, int auditId, std::initializer_list<int> progress,
                   const QString& extraData = QString());

    NCAAuditWriter* _writer;
    NCAAuditReporterThread* _reporter;
    // The report pass's state: one handler lives per daemon.
    bool _idleSeen;
    QDateTime _startupTime;
    QDateTime _lastReport;
    bool _lastConfValid;
};

#endif // NCAAUDITHANDLER_H
