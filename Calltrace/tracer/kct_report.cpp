#include "kct_report.h"

#include "CalltraceLog.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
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

} // namespace

int kovo_report_dump(const kovo_trace_data *data)
{
    const char directive[] = "kovo_monitor.events_transport_parameter";
    kval *value = kovo_hash_str_find(php_ini_get_configuration_hash(), directive, sizeof directive - 1);
    QString transport = QString::fromLatin1(DefaultEventsSocket);
    if (value) {
        if (!KV_IS_STRING(value) || KV_STRLEN(value) == 0) {
            kovo_trace_log(KCT_LOG_ERROR, "Invalid socket directive");
            return -1;
        }
        transport = QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value)));
    }
    const char *temp = kovo_get_temp_dir();
    const QString path = KovoServerInfo::getMonitorNetworkPath(transport, QString::fromUtf8(temp ? temp : "/tmp"),
                                                                TRACE_LOG);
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
