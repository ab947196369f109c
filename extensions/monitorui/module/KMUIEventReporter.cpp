/*
 * Runs events raised by the GUI through the monitor rules, one per call, and sends those that
 * match. One shared reporter is created on first use, and init must succeed before report does any
 * work, since a failed init clears _isOk. Each report adds an event to the inherited
 * _eventsReport, runs the processor over it, then either deletes the event or finalizes the report
 * to send it. Failure texts stay in _error, which is only meaningful after a false.
 */
#include "KMUIEventReporter.h"

#include "KException.h"
#include "KMEvent.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMProcessor.h"
#include "KovoServerInfo.h"
#include "MonitorLog.h"
#include "kovo_config.h"

KMUIEventReporter* KMUIEventReporter::_instance = nullptr;

KMUIEventReporter::KMUIEventReporter() : KMGenericEventsReporter(KMonitorDefines::MONITOR_UI_EXT) {}

KMUIEventReporter* KMUIEventReporter::instance()
{
    if (!_instance)
        _instance = new KMUIEventReporter();
    return _instance;
}

// Clearing the pointer lets instance() build a new reporter later, which then needs its own init.
// A second call deletes null, which does nothing.
void KMUIEventReporter::free()
{
    delete _instance;
    _instance = nullptr;
}

void KMUIEventReporter::init(const QString& transportParameter, KDebug::StreamId log)
{
    _isOk = true;
    const char* confDir = kovo_get_conf_dir();
    const char* tempDir = kovo_get_temp_dir();
    // A null conf dir counts as empty, so the rules are then looked for at /monitor_rules.json.
    const QString rulesFile = QString::fromLocal8Bit(confDir ? confDir : "") + QStringLiteral("/monitor_rules.json");
    const QString networkPath =
        KovoServerInfo::getMonitorNetworkPath(transportParameter, QString::fromLocal8Bit(tempDir ? tempDir : ""), log);
    try {
        KMGenericEventsReporter::init(networkPath.toLocal8Bit(), rulesFile.toLocal8Bit());
    } catch (const KException& e) {
        // A reporter without its chains refuses every report.
        _isOk = false;
        _error = QString::fromLocal8Bit(e.what());
        throw;
    }
}

bool KMUIEventReporter::report(qint32 eventType, const QByteArray& extraData, const QByteArray& relatedNodeId)
{
    if (!_isOk)
        return false;
    _eventReportingEnabled = true;
    KMEvent& event = newEvent(static_cast<KMonitorDefines::EVENT_TYPES_t>(eventType));
    event.setExtraData(extraData);
    event.setAttNodeId(relatedNodeId);
    KLOG(MON_LOG, KDebug::KDBG3) << "eventType [" << eventType << "], extData [" << extraData
                                 << "], related node ID [" << relatedNodeId << "]";

    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(_eventsReport);
    try {
        _eventProcessor->process(&context);
    } catch (const KException& e) {
        // A run that threw drops its event and clears the report, while an unmatched event below
        // is only deleted.
        _eventsReport->deleteLatestEvent();
        _eventsReport->clear();
        _error = QString::fromLocal8Bit(e.what());
        return false;
    }
    bool matched = false;
    try {
        matched = context.isRuleMatched();
    } catch (const KException&) {
        // No rule stage set the flag: nothing matched.
    }
    if (!matched) {
        _eventsReport->deleteLatestEvent();
        return true;
    }
    finalizeReporting();
    if (lastSendFailed()) {
        _error = lastSendError();
        return false;
    }
    return true;
}
