// A test-only engine extension that runs the SQL monitor the way the
// statistics module does (the drivers built at module start-up, the hook
// layer enabled per request, the records reset at request end) and writes
// every query record of the toolbar store as a host note "sql {json}".
// Environment:
//   SQL_PROBE_PRIVACY_DIR  masking on, with the lists of that directory
//   SQL_PROBE_LOG          file of the monitor's log stream (level DBG3)
//   SQL_PROBE_NO_SQL       the collection options leave SQL out
//   SQL_PROBE_OFF          (read at each request start) the request is not hooked
// Every request ends with the note "request_us <n>", its time from module
// request start to request end.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KEventHooks.h"
#include "KReqbar.h"
#include "KTime.h"
#include "PrivacyHandler.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "StatmodSqlMonitor.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {

int g_slot = -1;
KDebug::StreamId g_log = KDebug::STDERR;

int probe_minit(int, int)
{
    const QByteArray logFile = qgetenv("SQL_PROBE_LOG");
    if (!logFile.isEmpty()) {
        g_log = KDebug::registerStream("Sql Probe", logFile);
        KDebug::setDebugLevel(g_log, KDebug::KDBG3);
        STATS_LOG = g_log;
    }
    statistics_globals.reqbar_globals.collect_options = qEnvironmentVariableIsSet("SQL_PROBE_NO_SQL") ? 0 : COLLECT_SQL;
    const QByteArray privacy = qgetenv("SQL_PROBE_PRIVACY_DIR");
    PrivacyHandler::instance()->init(QString::fromLocal8Bit(privacy), !privacy.isEmpty(), g_log);
    KEventHooks::getInstance();
    KEventHooks::setDebugStream(g_log);
    KEventHooks::setEnabled(true);
    StatmodSqlMonitor::create(g_log, 1);
    return KOVO_SUCCESS;
}

int probe_mshutdown(int, int)
{
    KEventHooks::getInstance()->unHookKovoExecute(g_log);
    KEventHooks::release();
    StatmodSqlMonitor::release();
    PrivacyHandler::release();
    KReqbar::release();
    if (!qgetenv("SQL_PROBE_LOG").isEmpty())
        KDebug::unregisterStream(g_log);
    return KOVO_SUCCESS;
}

bool g_hooked = false;
TimeVal_t g_started;

int probe_rinit(int, int)
{
    KTime::getTimestamp(g_started);
    g_hooked = !qEnvironmentVariableIsSet("SQL_PROBE_OFF");
    if (!g_hooked)
        return KOVO_SUCCESS;
    KReqbar::instance()->reset();
    KReqbar::instance()->setCollectionEnabled(true, false);
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->saveOrigHandlers(g_log);
    hooks->hookKovoExecute(g_log);
    KEventHooks::setEnabled(true);
    hooks->requestInit();
    return KOVO_SUCCESS;
}

void noteRequestTime()
{
    TimeVal_t now;
    KTime::getTimestamp(now);
    KTime watch;
    watch.start(g_started);
    kovo_host_note("request_us %lld", static_cast<long long>(watch.stop(now)));
}

int probe_rshutdown(int, int)
{
    if (!g_hooked) {
        noteRequestTime();
        return KOVO_SUCCESS;
    }
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->unHookKovoExecute(g_log);
    hooks->requestShutdown();
    // As the module does: the monitors reset (publishing what they still hold) before the store is written.
    StatmodSqlMonitor::requestShutdown();
    for (const KReqbar::SqlQuery& q : KReqbar::instance()->sqlQueries()) {
        const QJsonObject record{{"text", q.resolvedStmt}, {"status", int(q.status)}, {"rows", q.rowsAffected},
                                 {"error", q.errorMsg}, {"tx", q.transactionId}, {"us", q.executionTime}};
        kovo_host_note("sql %s", QJsonDocument(record).toJson(QJsonDocument::Compact).constData());
    }
    noteRequestTime();
    return KOVO_SUCCESS;
}

kovo_module_entry probe_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
                                  "Sql Probe",
                                  nullptr,
                                  probe_minit,
                                  probe_mshutdown,
                                  probe_rinit,
                                  probe_rshutdown,
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)};

int probe_startup(kovo_extension* extension)
{
    g_slot = kovo_get_resource_handle(extension);
    KEventHooks::setResourceID(g_slot);
    return kovo_startup_module(&probe_module);
}

void probe_op_array_handler(kovo_op_array* opArray)
{
    if (g_slot >= 0)
        opArray->reserved[g_slot] = nullptr;
}

} // namespace

extern "C" {

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Sql Probe", "1.0", "Kovo tests", probe_startup).opArrayHandler(probe_op_array_handler);

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

} // extern "C"
