#include "kct_report.h"

#include "CalltraceLog.h"
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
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
#include "KURI.h"
#include "KovoDB.h"
#include "KovoServerInfo.h"
#include "NCATaskInserter.h"
#include "kct_log.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QtEndian>
#include <QtSql/QSqlDatabase>

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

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

// The crash report, made ready at request start: the serialized events
// report cut around the dump's id and path, which only the signal knows, and
// the place of its size and time fields in the last part.
struct CrashReport {
    bool ready = false;
    QByteArray head; // up to the id's length field
    QByteArray middle; // between the id and the path's length field
    QByteArray tail; // after the path
    int sizeAt = -1; // offsets in tail
    int timeAt = -1;
    struct sockaddr_storage address;
    socklen_t addressLength = 0;
    // The message is put together here: no allocation inside the signal.
    char *message = nullptr;
    size_t capacity = 0;
    // The transport whose address was resolved last.
    QString transport;
};

// Built when the library loads, never on first use: the first use may be
// inside the signal, where a guarded initializer and its exit-time
// registration are not safe.
CrashReport g_crashReport;

// Room for the id and the path in the message.
constexpr size_t CrashNameRoom = 2 * 4096;

QByteArray serializedReport(const kovo_trace_data *data, qint32 appId, const QByteArray &id, const QByteArray &path,
                            qint32 size, qint32 time)
{
    KMTracingData record;
    record.setTraceId(id);
    record.setFilePath(path);
    record.setHost(bytes(data->host));
    record.setOriginatingUrl(bytes(data->orig_url));
    record.setFinalUrl(bytes(data->final_url));
    record.setSize(size);
    record.setReason(KCT_DUMP_REASON_SIGNAL);
    record.setTime(time);
    record.setAppId(appId);
    record.setIsLiteTrace(0);
    record.setTracingUpdate(true);
    KMEventsReport report(0, 0);
    report.setTracingData(record);
    return report.serialize();
}

// Where two serializations that differ in one 32-bit field differ: the
// field's offset, or -1 when they differ anywhere else.
int fieldOffset(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return -1;
    int first = -1;
    for (int i = 0; i < a.size(); i++) {
        if (a[i] != b[i]) {
            if (first < 0)
                first = i;
            else if (i >= first + 4)
                return -1;
        }
    }
    return first >= 0 && first + 4 <= a.size() ? first : -1;
}

// A byte array's field of the serialized report: its big-endian length, then
// its bytes; the offset of the length, or -1.
int arrayField(const QByteArray &bytes, const QByteArray &marker, int from)
{
    const int at = bytes.indexOf(marker, from);
    if (at < 4 || qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(bytes.constData()) + at - 4)
                      != quint32(marker.size()))
        return -1;
    return at - 4;
}

bool resolveTransport(CrashReport &r, const QString &transport)
{
    if (r.addressLength != 0 && r.transport == transport)
        return true;
    r.addressLength = 0;
    r.transport = transport;
    memset(&r.address, 0, sizeof r.address);
    KURI uri;
    const bool isUri = uri.parse(transport, TRACE_LOG);
    if (isUri && uri.getUriType() == KURI::kTcp) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        const QByteArray host = uri.getHost().toLatin1();
        const QByteArray port = QByteArray::number(uri.getPort());
        if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found)
            return false;
        memcpy(&r.address, found->ai_addr, found->ai_addrlen);
        r.addressLength = found->ai_addrlen;
        freeaddrinfo(found);
        return true;
    }
    const QByteArray path = (isUri && uri.getUriType() == KURI::kUnix ? uri.getPath() : transport).toLocal8Bit();
    struct sockaddr_un *un = reinterpret_cast<struct sockaddr_un *>(&r.address);
    if (path.isEmpty() || size_t(path.size()) >= sizeof un->sun_path)
        return false;
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, path.constData(), size_t(path.size()));
    r.addressLength = socklen_t(sizeof(struct sockaddr_un));
    return true;
}

char *put(char *to, const char *from, size_t length)
{
    memcpy(to, from, length);
    return to + length;
}

char *putLength(char *to, size_t length)
{
    qToBigEndian<quint32>(quint32(length), reinterpret_cast<uchar *>(to));
    return to + 4;
}

} // namespace

void kct_crash_report_prepare(const kovo_trace_data *data)
{
    CrashReport &r = g_crashReport;
    r.ready = false;
    // The signal's check of the peer reads the declaration as it was read
    // last and cannot look at the file: let it be at most a second older
    // than this request.
    KDaemonUsers::refresh();
    QString transport;
    if (!directiveText("kovo_monitor.events_transport_parameter", DefaultEventsSocket, transport)) {
        kovo_trace_log(KCT_LOG_ERROR, "Invalid socket directive");
        return;
    }
    if (!resolveTransport(r, eventsSocketPath(transport))) {
        kovo_trace_logf(KCT_LOG_WARNING, "A crash dump cannot be reported: no address for %s",
                        transport.toLocal8Bit().constData());
        return;
    }
    try {
        const QByteArray id("\x7f" "crash dump id" "\x7f");
        const QByteArray path("\x7f" "crash dump path" "\x7f");
        const qint32 appId = kovo_get_app_id_for_current_url();
        const QByteArray base = serializedReport(data, appId, id, path, 0, 0);
        const int idAt = arrayField(base, id, 0);
        const int pathAt = idAt < 0 ? -1 : arrayField(base, path, idAt + 4 + id.size());
        const int tailAt = pathAt + 4 + path.size();
        const int sizeAt = fieldOffset(base, serializedReport(data, appId, id, path, -1, 0)) - tailAt;
        const int timeAt = fieldOffset(base, serializedReport(data, appId, id, path, 0, -1)) - tailAt;
        if (pathAt < 0 || sizeAt < 0 || timeAt < 0) {
            kovo_trace_log(KCT_LOG_WARNING, "A crash dump cannot be reported: unexpected report layout");
            return;
        }
        r.head = base.left(idAt);
        r.middle = base.mid(idAt + 4 + id.size(), pathAt - idAt - 4 - id.size());
        r.tail = base.mid(tailAt);
        r.sizeAt = sizeAt;
        r.timeAt = timeAt;
    } catch (const KException &e) {
        kovo_trace_logf(KCT_LOG_WARNING, "A crash dump cannot be reported: %s", e.what());
        return;
    }
    const size_t needed = 4 + size_t(r.head.size() + r.middle.size() + r.tail.size()) + 8 + CrashNameRoom;
    if (r.capacity < needed) {
        free(r.message);
        r.message = static_cast<char *>(malloc(needed));
        r.capacity = r.message ? needed : 0;
        if (!r.message)
            return;
    }
    r.ready = true;
}

void kct_crash_report_discard(void)
{
    g_crashReport.ready = false;
}

bool kct_crash_report_send(const char *path, const char *id, uint64_t size)
{
    const CrashReport &r = g_crashReport;
    if (!r.ready || !path || !id)
        return false;
    const size_t idLength = strlen(id);
    const size_t pathLength = strlen(path);
    if (idLength + pathLength > CrashNameRoom)
        return false;
    char *p = r.message + 4;
    p = put(p, r.head.constData(), size_t(r.head.size()));
    p = putLength(p, idLength);
    p = put(p, id, idLength);
    p = put(p, r.middle.constData(), size_t(r.middle.size()));
    p = putLength(p, pathLength);
    p = put(p, path, pathLength);
    char *tail = p;
    p = put(p, r.tail.constData(), size_t(r.tail.size()));
    // The size as the regular report gives it: its low 32 bits.
    qToBigEndian<quint32>(quint32(size), reinterpret_cast<uchar *>(tail + r.sizeAt));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    qToBigEndian<quint32>(quint32(now.tv_sec), reinterpret_cast<uchar *>(tail + r.timeAt));
    const size_t total = size_t(p - r.message);
    putLength(r.message, total - 4);

    const int saved = errno;
    const int fd = socket(r.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool sent = false;
    if (fd >= 0) {
        // A daemon that does not take the report must not hold the dying worker.
        struct timeval timeout = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Only a daemon of this node gets the report; the refusal is not
        // logged here (no logging in a signal), the regular report of the
        // dump that follows meets the same peer and says so.
        if (connect(fd, reinterpret_cast<const struct sockaddr *>(&r.address), r.addressLength) == 0 &&
            (r.address.ss_family != AF_UNIX || KDaemonPeer::isDaemon(fd, KDaemonPeer::Eventd))) {
            size_t done = 0;
            while (done < total) {
                const ssize_t n = send(fd, r.message + done, total - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            sent = done == total;
        }
        close(fd);
    }
    errno = saved;
    return sent;
}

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
