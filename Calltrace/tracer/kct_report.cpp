#include "kct_report.h"

#include "CalltraceLog.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KMEvent.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "KMTracingData.h"
#include "KMTracingDbReporter.h"
#include "KovoDB.h"
#include "KovoServerInfo.h"
#include "NCATaskInserter.h"
#include "kct_log.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtSql/QSqlDatabase>

#include <string.h>
#include <time.h>

#include <memory>

namespace {

const char DefaultEventsSocket[] = "events.sock";
const char DefaultRulesFile[] = "monitor_rules.json";
const char NcaConnectionName[] = "ctNCAConn";

// The process's reporter: made on the first report, kept to the end.
std::unique_ptr<KMTracingDbReporter> &reporter()
{
    static std::unique_ptr<KMTracingDbReporter> instance;
    return instance;
}

QByteArray bytes(const char *text)
{
    return text ? QByteArray(text) : QByteArray();
}

// A monitor directive read from the engine's configuration: its default when
// it is not configured; false when it is configured without a usable text.
bool directiveText(const char *name, const char *fallback, QString &out)
{
    kval *value = kovo_hash_str_find(php_ini_get_configuration_hash(), name, strlen(name));
    if (!value) {
        out = QString::fromLatin1(fallback);
        return true;
    }
    if (!KV_IS_STRING(value) || KV_STRLEN(value) == 0) {
        return false;
    }
    out = QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value)));
    return true;
}

QString eventsSocketPath(const QString &transport)
{
    const char *temp = kovo_get_temp_dir();
    return KovoServerInfo::getMonitorNetworkPath(transport, QString::fromUtf8(temp ? temp : "/tmp"), TRACE_LOG);
}

} // namespace

int kovo_report_dump(const kovo_trace_data *data)
{
    QString transport;
    if (!directiveText("kovo_monitor.events_transport_parameter", DefaultEventsSocket, transport)) {
        kovo_trace_log(KCT_LOG_ERROR, "Invalid socket directive");
        return -1;
    }
    const QString path = eventsSocketPath(transport);
    kovo_trace_logf(KCT_LOG_DBG1, "Using socket %s for dump report", path.toLocal8Bit().constData());
    try {
        if (!reporter()) {
            reporter() = std::make_unique<KMTracingDbReporter>();
        }
        reporter()->init(path.toLocal8Bit());
        KMTracingData record;
        record.setTraceId(bytes(data->trace_id));
        record.setFilePath(bytes(data->filepath));
        record.setHost(bytes(data->host));
        record.setOriginatingUrl(bytes(data->orig_url));
        record.setFinalUrl(bytes(data->final_url));
        record.setSize(qint32(uint32_t(data->size)));
        record.setReason(data->reason);
        record.setTime(qint32(time(nullptr)));
        record.setAppId(kovo_get_app_id_for_current_url());
        record.setIsLiteTrace(data->trace_type);
        reporter()->save(record);
        kovo_trace_log(KCT_LOG_DBG1, "Trace file reported to monitor");
    } catch (KException &e) {
        kovo_trace_logf(KCT_LOG_ERROR, "Failed to write tracing entry to the database: %s", e.what());
        return -1;
    }
    return 0;
}

int kovo_notify_dump_failure(const char *message, int type)
{
    KovoServerInfo *info = kovo_trace_server_info();
    if (type != KCT_NOTIFY_DUMP_WRITE_FAILED || !info) {
        return -1;
    }
    try {
        QSqlDatabase db = KovoDB::get(KovoDB::NCA, QString::fromLatin1(NcaConnectionName), *info);
        NCATaskInserter inserter(KDebug::STDERR);
        inserter.setNodeId(int(kovo_get_node_id()));
        inserter.setTaskType(KCT_NCA_TASK_CALLTRACE_WRITE_ERROR);
        inserter.setExtraData(bytes(message));
        KDbConnectionPtr conn(new KDbConnection(db), false);
        inserter.insert(conn, false, 0);
    } catch (KException &e) {
        kovo_trace_logf(KCT_LOG_ERROR, "Failed to send NCA notification. %s", e.what());
    }
    if (QSqlDatabase::contains(QString::fromLatin1(NcaConnectionName))) {
        QSqlDatabase::removeDatabase(QString::fromLatin1(NcaConnectionName));
    }
    return 0;
}

int kovo_report_event(int type, const char *data)
{
    QString transport;
    QString rulesName;
    if (!directiveText("kovo_monitor.events_transport_parameter", DefaultEventsSocket, transport)
        || !directiveText("kovo_monitor.events_rules_xml_file_name", DefaultRulesFile, rulesName)) {
        kovo_trace_log(KCT_LOG_ERROR, "Invalid event rules directives");
        return -1;
    }
    const QByteArray rulesBytes = rulesName.toLocal8Bit();
    const char *rules = kovo_static_translate_path(rulesBytes.constData(), KOVO_DIR_CONF);
    const QByteArray rulesPath = rules ? QByteArray(rules) : rulesBytes;
    const QString path = eventsSocketPath(transport);
    kovo_trace_logf(KCT_LOG_DBG1, "Using socket %s. Rules %s", path.toLocal8Bit().constData(), rulesPath.constData());
    kovo_trace_log(KCT_LOG_DBG2, "==> Reporting event...");
    const KMonitorDefines::EVENT_TYPES_t eventType = type == 0   ? KMonitorDefines::ET_TRACER_FILE_WRITE_FAIL
                                                     : type == 1 ? KMonitorDefines::ET_TRACER_FILE_DUMP_TRUNCATED
                                                                 : KMonitorDefines::ET_CUSTOM;
    bool matched = false;
    try {
        KMEventRulesSetMgr::get()->loadRulesFromFile(rulesPath, false);
        KMEventsReport report(0, 0);
        KMNetworkClient client(path);
        // The serialize stage owns the send stage after it.
        std::unique_ptr<KMProcessor> serialize(new KMEventProcessorSerialize(new KMEventProcessorSend(nullptr, &client)));
        KMEvent &event = report.newEvent();
        const qint64 now = qint64(time(nullptr));
        event.setEventType(eventType);
        event.setIsLight(false);
        event.setFirstOccurance(now);
        event.setLastOccurance(now);
        event.setRepeats(1);
        event.setExtraData(bytes(data));
        KMEventProcessorApplyRules applyRules(rulesPath, nullptr);
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        context.setEventsReport(&report);
        applyRules.process(&context);
        // Without a matching rule the flag is not in the context: the read
        // throws and nothing is sent.
        matched = context.isRuleMatched();
        RuleId_t ruleId = 0;
        QByteArray ruleName;
        QByteArray description;
        report.getCurrentEvent().getMatchedRule(ruleId, ruleName, description);
        kovo_trace_logf(KCT_LOG_DBG1, "Matched rule name=%s, Matched rule id=%ld", ruleName.constData(), long(ruleId));
        report.trimm();
        if (report.numOfEvents() > 0) {
            report.getRequest().setAppId(kovo_get_app_id_for_current_url());
            KMEventProcessorContext sending(KMEventProcessorContext::PT_EVENTS_REPORT);
            sending.setEventsReport(&report);
            serialize->process(&sending);
        }
    } catch (...) {
        matched = false;
    }
    if (matched) {
        kovo_trace_log(KCT_LOG_DBG3, "<== Done!");
    } else {
        kovo_trace_log(KCT_LOG_WARNING, "<== Failed to send event");
    }
    kovo_trace_logf(KCT_LOG_NOTICE, "Event type %d (%d) reported", type, int(eventType));
    return 0;
}
