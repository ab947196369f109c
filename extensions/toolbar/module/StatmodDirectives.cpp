#include "StatmodDirectives.h"

#include "KDebug.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "KSReloadableDirectives.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "StatisticsGlobals.h"

#include <QtCore/QVariant>

#include <stdlib.h>

statistics_globals_t statistics_globals;
KDebug::StreamId STATS_LOG;
KDebug::StreamId APM_LOG;
void (*statmodInitBacktraceGenerator)() = nullptr;

namespace {

KSReloadableDirectives _reloadableDirectives;

#define STATS_ENTRY(name, value, modifiable, handler, field) \
    KOVO_STD_INI_ENTRY(name, value, modifiable, handler, field, statistics_globals_t, statistics_globals)
#define APM_ENTRY(name, value, handler, field)                                                                    \
    KOVO_INI_ENTRY3_EX(name, value, PHP_INI_SYSTEM, handler,                                                     \
                       (void*)(offsetof(statistics_globals_t, apm_globals) + offsetof(apm_globals_t, field)), \
                       (void*)&statistics_globals, NULL, NULL)

KOVO_INI_BEGIN(ini_entries)
    STATS_ENTRY("kovo_statistics_extension.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity_level)
    STATS_ENTRY("kovo_statistics_extension.log_rotation_size", "10", PHP_INI_ALL, OnUpdateLong, log_rotation_size)
    STATS_ENTRY("kovo_statistics_extension.enable_apps_plugins", "1", PHP_INI_ALL, OnUpdateBool, enable_apps_plugins)
    STATS_ENTRY("kovo_statistics.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateStatisticsLogLevel,
                log_verbosity_level)
    APM_ENTRY("kovo_statistics.enable", "1", OnUpdateBool, enable)
    APM_ENTRY("kovo_statistics.bytefast.enable", "0", OnUpdateBool, bytefast_enable)
    APM_ENTRY("kovo_statistics.pagecache.enable", "0", OnUpdateBool, pagecache_enable)
    APM_ENTRY("kovo_statistics.datacache.enable", "0", OnUpdateBool, datacache_enable)
    STATS_ENTRY("kovo_statistics.data_dir", "KOVO_PREFIX/tmp/stats", PHP_INI_SYSTEM, OnUpdateString, data_dir)
    APM_ENTRY("kovo_statistics.report_interval_daily", "60", OnUpdateLong, daily_interval)
    APM_ENTRY("kovo_statistics.report_interval_weekly", "60", OnUpdateLong, weekly_interval)
    APM_ENTRY("kovo_statistics.report_interval_monthly", "24", OnUpdateLong, monthly_interval)
    APM_ENTRY("kovo_statistics.history_daily", "2", OnUpdateLong, daily_history)
    APM_ENTRY("kovo_statistics.history_weekly", "2", OnUpdateLong, weekly_history)
    APM_ENTRY("kovo_statistics.history_monthly", "12", OnUpdateLong, monthly_history)
    APM_ENTRY("kovo_statistics.geo_remote_addr", "REMOTE_ADDR", OnUpdateString, geo_remote_addr)
    STATS_ENTRY("kovo_statistics.discard_extensions", "", PHP_INI_SYSTEM, OnUpdateString, discard_extensions)
KOVO_INI_END()

void setFlag(int option, bool on)
{
    int& bits = statistics_globals.reqbar_globals.collect_options;
    bits = on ? (bits | option) : (bits & ~option);
}

void onUrlScopeEnable(QString&, QVariant& value)
{
    statistics_globals.apm_globals.enable = value.toLongLong();
}

void onBacktraceFrames(QString&, QVariant& value)
{
    statistics_globals.reqbar_globals.max_backtrace_frames = value.toInt();
}

void onBacktraceErrors(QString&, QVariant& value)
{
    statistics_globals.reqbar_globals.collect_backtrace_for_errors_and_warnings = value.toLongLong() != 0;
}

void onBacktraceSql(QString&, QVariant& value)
{
    statistics_globals.reqbar_globals.collect_backtrace_for_sql_queries = value.toLongLong() != 0;
}

void onBacktraceEnable(QString&, QVariant& value)
{
    if (value.toLongLong() != 0) {
        setFlag(COLLECT_BACKTRACES, true);
        if (statmodInitBacktraceGenerator)
            statmodInitBacktraceGenerator();
        return;
    }
    setFlag(COLLECT_BACKTRACES, false);
    KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: Deleting backtrace generator";
    KReqbar::instance()->setBacktraceGenerator(nullptr);
}

void onEnableExtensibility(QString&, QVariant& value)
{
    statistics_globals.reqbar_globals.enable_extensibility = value.toLongLong() != 0;
}

} // namespace

void registerStatisticsDirectives(int module_number)
{
    // The standard boolean handler writes one byte of this 64-bit field.
    statistics_globals.apm_globals.enable = 0;
    kovo_register_ini_entries(ini_entries, module_number);
}

void unregisterStatisticsDirectives(int module_number)
{
    kovo_unregister_ini_entries(module_number);
}

KOVO_INI_MH(OnUpdateStatisticsLogLevel)
{
    const long level = new_value ? strtol(new_value->val, nullptr, 10) : 0;
    const int result = OnUpdateLong(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    if (result != KOVO_SUCCESS)
        return result;
    KDebug::setDebugLevel(STATS_LOG, int(level));
    return KOVO_SUCCESS;
}

void readUrlScopeIni(KScanDir& scan, const QString& file)
{
    scan.addFile(file);
    scan.scan();
    apm_globals_t& apm = statistics_globals.apm_globals;
    apm.daily_interval = scan.getInt(QStringLiteral("kovo_url_scope.daily_interval"), 60);
    QString dataDir;
    if (scan.getStringValueTrimmed(QStringLiteral("kovo_url_scope.data_dir"), dataDir))
        apm.data_dir = dataDir;
    apm.enable = scan.getInt(QStringLiteral("kovo_url_scope.enable"), 1);
    apm.log_rotation_size = scan.getInt(QStringLiteral("kovo_url_scope.log_rotation_size"), 10);
    apm.log_verbosity_level = scan.getInt(QStringLiteral("kovo_url_scope.log_verbosity_level"), 2);
    apm.monthly_interval = scan.getInt(QStringLiteral("kovo_url_scope.monthly_interval"), 86400);
    apm.weekly_interval = scan.getInt(QStringLiteral("kovo_url_scope.weekly_interval"), 3600);
    apm.oxlen_dumps_interval = scan.getInt(QStringLiteral("kovo_url_scope.oxlen_dumps_interval"), 1800);
    apm.oxlen_dumps_probabilty = scan.getInt(QStringLiteral("kovo_url_scope.oxlen_dumps_probabilty"), 1000);
    apm.oxlen_enable = (scan.getInt(QStringLiteral("kovo_url_scope.oxlen_enable"), 1) & 0xFF) != 0;
}

void readOxlenIni(KScanDir& scan, const QString& file, OxlenIniMode mode, const QString& installRoot,
                  const QString& dataDir)
{
    scan.addFile(file);
    scan.scan();
    reqbar_globals_t& g = statistics_globals.reqbar_globals;
    auto text = [&scan](const char* key, QString& field) {
        QString value;
        if (scan.getStringValueTrimmed(QString::fromLatin1(key), value))
            field = value;
        else
            field.clear();
    };
    auto textOr = [&scan](const char* key, QString& field, const QString& fallback, bool trimmed) {
        QString value;
        const QString name = QString::fromLatin1(key);
        if (trimmed ? scan.getStringValueTrimmed(name, value) : scan.getStringValue(name, value))
            field = value;
        else
            field = fallback;
    };
    auto option = [&scan](const char* key, int bit) {
        setFlag(bit, scan.getInt(QString::fromLatin1(key), 1) != 0);
    };
    text("oxlen.allowed_hosts", g.allowed_hosts);
    g.enable_attribute_masking = scan.getBool(QStringLiteral("oxlen.enable_attribute_masking"), true);
    g.allow_on_encoded_scripts = scan.getBool(QStringLiteral("oxlen.allow_on_encoded_scripts"), false);
    textOr("oxlen.attribute_masking_list", g.attribute_masking_list,
           QStringLiteral("password*,*password,*credit_card,credit_card*,*creditcard,creditcard*,ccv,ssn,pincode"), true);
    option("oxlen.collect_events", COLLECT_EVENTS);
    option("oxlen.collect_functions", COLLECT_FUNCTIONS);
    option("oxlen.collect_errors", COLLECT_LOG_ENTRIES);
    option("oxlen.collect_sql", COLLECT_SQL);
    option("oxlen.collect_backtrace", COLLECT_BACKTRACES);
    option("oxlen.collect_superglobals", COLLECT_SUPERGLOBALS);
    option("oxlen.collect_breakdown", COLLECT_BREAKDOWN);
    option("oxlen.collect_raw_output", COLLECT_RAW_OUTPUT);
    g.enable_extensibility = scan.getBool(QStringLiteral("oxlen.enable_extensibility"), true);
    g.collect_backtrace_for_errors_and_warnings =
        scan.getBool(QStringLiteral("oxlen.collect_backtrace.errors_warnings"), true);
    g.collect_backtrace_for_sql_queries = scan.getBool(QStringLiteral("oxlen.collect_backtrace.sql_queries"), true);
    g.disable_injection = scan.getBool(QStringLiteral("oxlen.disable_injection"), false);
    g.disable_actions = scan.getBool(QStringLiteral("oxlen.disable_actions"), false);
    g.max_number_log_entries = scan.getInt(QStringLiteral("oxlen.max_number_log_entries"), 100);
    g.reload_oxlen_access_file_interval = scan.getInt(QStringLiteral("oxlen.reload_oxlen_access_file_interval"), 10);
    if (mode != OxlenIniMode::Regular)
        statistics_globals.log_verbosity_level = scan.getInt(QStringLiteral("oxlen.log_verbosity_level"), 2);
    textOr("oxlen.collect_blacklist", g.collect_blacklist, QStringLiteral(".png,.css,.js,.jpg,.jpeg"), false);
    g.max_backtrace_frames = scan.getInt(QStringLiteral("oxlen.max_backtrace_frames"), 100);
    text("oxlen.deflate_mode", g.deflate_mode);
    g.disable_database_writing = scan.getInt(QStringLiteral("oxlen.disable_database_writing"), 0);
    g.enable = scan.getInt(QStringLiteral("oxlen.enable"), 1);
    if (mode == OxlenIniMode::Standalone)
        g.extensions_dir = QStringLiteral("%1/var/plugins").arg(installRoot);
    else if (mode == OxlenIniMode::CloudHost)
        g.extensions_dir = QStringLiteral("%1/data/plugins").arg(installRoot);
    else
        textOr("oxlen.extensions_dir", g.extensions_dir, QStringLiteral("%1/oxlen/extensions").arg(dataDir), true);
    g.enable_memory_manager = scan.getInt(QStringLiteral("oxlen.enable_memory_manager"), 0);
    text("oxlen.gzip_mode", g.gzip_mode);
    g.max_bound_value_size = scan.getInt(QStringLiteral("oxlen.max_bound_value_size"), 1);
    g.support_broken_html = scan.getInt(QStringLiteral("oxlen.support_broken_html"), 1);
    g.verify_accept_text_html = scan.getInt(QStringLiteral("oxlen.verify_accept_text_html"), 1);
    text("oxlen.kovoserver_ui_url", g.kovoserver_ui_url);
    text("oxlen.php_character_encoding", g.php_character_encoding);
}

namespace {
// oxlen.ini as registered: its look at each reload is handed to the
// configuration helper, which watches the same file in the same request start.
QString s_oxlenIni;
} // namespace

void registerReloadableDirectives(const KovoServerInfo& info)
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    _reloadableDirectives.setLog(STATS_LOG);
    const QString urlScope = info.getConfd() + QStringLiteral("/url_scope.ini");
    // The configuration helper's path, so that its look and the reload's are of one file.
    const QString oxlen = KReqbarConfigHelper::getOxlenIniFile(info);
    s_oxlenIni = oxlen;
    const KSReloadableDirectives::DirectiveType type = KSReloadableDirectives::TYPE_LONG;
    _reloadableDirectives.addDirective(QStringLiteral("kovo_url_scope.enable"), urlScope, type, nullptr, onUrlScopeEnable);
    _reloadableDirectives.addDirective(QStringLiteral("oxlen.max_backtrace_frames"), oxlen, type, nullptr,
                                       onBacktraceFrames);
    _reloadableDirectives.addDirective(QStringLiteral("oxlen.collect_backtrace.errors_warnings"), oxlen, type, nullptr,
                                       onBacktraceErrors);
    _reloadableDirectives.addDirective(QStringLiteral("oxlen.collect_backtrace.sql_queries"), oxlen, type, nullptr,
                                       onBacktraceSql);
    _reloadableDirectives.addDirective(QStringLiteral("oxlen.collect_backtrace"), oxlen, type, nullptr,
                                       onBacktraceEnable);
    _reloadableDirectives.addDirective(QStringLiteral("oxlen.enable_extensibility"), oxlen, type, nullptr,
                                       onEnableExtensibility);
}

void reloadStatisticsDirectives()
{
    _reloadableDirectives.reload();
    if (!s_oxlenIni.isEmpty())
        KReqbarConfigHelper::takeIniLook(s_oxlenIni, _reloadableDirectives.lastSeen(s_oxlenIni));
}
