// The data cache engine extension: its records, directives, module start
// (which switches the cache off rather than fail), request start and end
// with the statistics they send, shutdown and the information page.

#include "DataCacheFunctions.h"
#include "DataCacheGlobals.h"
#include "DataCacheStatistics.h"
#include "KDataCacheIdSwitch.h"
#include "KException.h"
#include "KShmStorage.h"
#include "KStorageInit.h"
#include "KStorageManager.h"
#include "KovoServerInfo.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_ext_records.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <unistd.h>

namespace {

const char* const DataCacheVersion = "9.2.0";

// Each entry ties a directive to a field of datacache_globals, and the update handler has to match
// the field's type: OnUpdateLong writes a kovo_long, OnUpdateBool a kovo_bool. PHP_INI_SYSTEM
// entries cannot be changed by a running script, while the PHP_INI_ALL ones can.
KOVO_INI_BEGIN(datacache_ini)
    KOVO_STD_INI_ENTRY("kovo_datacache.enable_statistics", "1", PHP_INI_SYSTEM, OnUpdateBool, enable_statistics,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.shm.memory_cache_size", "32", PHP_INI_SYSTEM, OnUpdateLong, memory_cache_size,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.shm.memory_cache_size_kb", "0", PHP_INI_SYSTEM, OnUpdateLong,
                       memory_cache_size_kb, kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.default_miss_cost", "100", PHP_INI_SYSTEM, OnUpdateLong, default_miss_cost,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.shm.max_num_namespaces", "0", PHP_INI_SYSTEM, OnUpdateLong,
                       max_num_namespaces, kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.default_ttl", "0", PHP_INI_ALL, OnUpdateLong, default_ttl,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.disk.save_path", "datacache", PHP_INI_ALL, OnUpdateString, save_path,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.disk.dir_level", "2", PHP_INI_SYSTEM, OnUpdateLong, dir_level,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.enable", "1", PHP_INI_SYSTEM, OnUpdateBool, enable, kovo_datacache_globals,
                       datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.lock_on_expire", "1", PHP_INI_SYSTEM, OnUpdateBool, lock_on_expire,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity_level,
                       kovo_datacache_globals, datacache_globals)
    KOVO_STD_INI_ENTRY("kovo_datacache.log_rotation_size", "10", PHP_INI_ALL, OnUpdateLong, log_rotation_size,
                       kovo_datacache_globals, datacache_globals)
KOVO_INI_END()

bool s_ownLogStream = false;
// The save path chosen under lighttpd replaces the directive's text; the
// engine's copy stays the engine's to free.
QByteArray s_savePathCopy;

// Clearing pcacheEnabled is what the rest of the module reacts to: request end then returns early
// and shutdown leaves the storage manager alone. The engine gets the reason under the same name
// that the module entry carries.
void switchOff(const char* reason)
{
    datacache_globals.pcacheEnabled = 0;
    kovo_ext_set_disabled(DataCacheName, reason);
}

// The reason goes to whatever stream DC_LOG names at that moment, so callers run after the log has
// been registered. It does not end the startup; each caller has to return by itself.
void switchOffWithError(const char* reason)
{
    KLOG(DC_LOG, KDebug::KERROR) << reason;
    switchOff(reason);
}

// The stores' files and semaphores are made as the web server's user except
// under a FastCGI that is not php-fpm, whose processes already are.
bool switchesIds()
{
    return !(kovo_is_fcgi() && !kovo_is_fpm());
}

// Under lighttpd the log goes to the UI's log directory, elsewhere to the path the engine
// translates. If there is no translation, the bare file name is used.
QByteArray logFilePath()
{
    if (kovo_is_lighttpd()) {
        const char* dir = kovo_get_ui_logs_dir();
        return QByteArray(dir ? dir : "") + "/datacache.log";
    }
    const char* translated = kovo_static_translate_path("datacache.log", KOVO_DIR_LOG);
    return QByteArray(translated ? translated : "datacache.log");
}

// The disk store's directory, or empty after switching the cache off.
QByteArray chooseSavePath()
{
    if (kovo_is_lighttpd()) {
        const char* dir = kovo_get_ui_temp_dir();
        lighttpdSavePath = QByteArray(dir ? dir : "") + "/datacache";
        KLOG(DC_LOG, KDebug::KDBG1) << "Running under lighttpd, using custom save_path:" << lighttpdSavePath;
        // This static copy has to outlive the function because save_path will point into its
        // buffer. The non-const data() call detaches it from lighttpdSavePath, so the two do not
        // share storage afterwards. Assigning to the copy later would leave save_path dangling.
        s_savePathCopy = lighttpdSavePath;
        datacache_globals.save_path = s_savePathCopy.data();
        return lighttpdSavePath;
    }
    const QByteArray configured(datacache_globals.save_path ? datacache_globals.save_path : "");
    // An absolute path is taken as it stands. A relative one is put below the temp directory:
    // "datacache" with a temp directory of "/tmp" gives "/tmp/datacache". Only the returned value
    // is joined; the directive's own text keeps its relative form.
    if (configured.startsWith('/'))
        return configured;
    const char* temp = kovo_get_temp_dir();
    if (!temp || !*temp) {
        switchOffWithError(
            "Could not find the kovo.temp_dir directive in the INI file. Kovo Data Cache will not be started");
        return QByteArray();
    }
    return QByteArray(temp) + "/" + configured;
}

// Works in a fixed order: directives, log, checks of the settings, change of user and group,
// storage start, change back, statistics connection. Each path returns KOVO_SUCCESS, so whether
// the cache runs has to be read from pcacheEnabled, not from the result.
int km_startup_datacache(int, int module_number)
{
    // Has to come first, since registering the directives fills the fields read below, beginning
    // with enable.
    KOVO_REGISTER_INI_ENTRIES(datacache_ini);
    kovo_config_register_entries();
    // The directive is only the wish; pcacheEnabled is the outcome. It starts from enable and can
    // only drop to 0 from here on, through the runtime test below or a failed step.
    datacache_globals.pcacheEnabled = datacache_globals.enable ? 1 : 0;
    datacache_globals.shmEnabled = 0;
    datacache_globals.diskEnabled = 0;
    if (!kovo_is_supported_runtime(KOVO_FEATURE_DATA_CACHE))
        datacache_globals.pcacheEnabled = 0;

    const QByteArray logPath = logFilePath();
    // Registered before the checks so that their errors reach the cache's own log instead of
    // standard error.
    DC_LOG = KDebug::registerStream("DataCache", logPath.constData());
    // Tells shutdown that DC_LOG is a stream to unregister; without the flag it would leave the
    // stream alone.
    s_ownLogStream = true;
    KDebug::setDebugLevel(DC_LOG, int(datacache_globals.log_verbosity_level));
    KDebug::setTimestampWithMilliseconds(true);
    KDebug::setPrintProcessIdAndThreadId(true);
    kovo_config_check_global_directives(DC_LOG);

    const char* installDir = kovo_get_install_dir();
    const char* webServer = kovo_get_webserver_type();
    // Created before the enabled test, so the object exists even when the cache is off.
    gKovoServerInfo.reset(new KovoServerInfo(QString::fromLocal8Bit(installDir ? installDir : ""),
                                             QString::fromLocal8Bit(webServer ? webServer : ""), DC_LOG));

    if (!datacache_globals.pcacheEnabled) {
        // Being disabled by the directive or by the runtime is no error, so this takes the variant
        // that logs nothing.
        switchOff("");
        return KOVO_SUCCESS;
    }
    const QByteArray savePath = chooseSavePath();
    if (savePath.isEmpty())
        return KOVO_SUCCESS;
    if (datacache_globals.memory_cache_size <= 0) {
        switchOffWithError("Could not find the kovo.temp_dir directive in the INI file. The ini settings for "
                           "memory_cache_size is invalid");
        return KOVO_SUCCESS;
    }
    // The unsigned cast lets one comparison cover both ends: 0, 1 and 2 pass, while -1 turns into
    // a huge value and is refused like 3.
    if (static_cast<kovo_ulong>(datacache_globals.dir_level) > 2) {
        switchOffWithError(
            "Could not find the kovo.temp_dir directive in the INI file. The ini setting for dir_level should be 0/1/2");
        return KOVO_SUCCESS;
    }
    const unsigned int uid = kovo_get_httpd_uid();
    // The all-ones value stands for a missing setting, and the comparison needs the same unsigned
    // type for -1 to match it.
    if (uid == static_cast<unsigned int>(-1)) {
        switchOffWithError(
            "The kovo.httpd_uid directive in the INI file cannot be empty. Kovo Data Cache will not be started");
        return KOVO_SUCCESS;
    }
    const unsigned int gid = kovo_get_httpd_gid();
    if (gid == static_cast<unsigned int>(-1)) {
        switchOffWithError(
            "The kovo.httpd_gid directive in the INI file cannot be empty. Kovo Data Cache will not be started");
        return KOVO_SUCCESS;
    }

    // Whatever path leaves this scope, the guard puts back what it switched.
    KDataCacheIdSwitch ids;
    // Kept in a variable so that the change back below is tied to the same decision as the change
    // itself.
    const bool switching = switchesIds();
    if (switching) {
        const KDataCacheIdSwitch::Result r = ids.switchTo(uid_t(uid), gid_t(gid));
        if (r == KDataCacheIdSwitch::GroupFailed) {
            switchOffWithError("Cannot set apache gid. Kovo Data Cache will not be started");
            return KOVO_SUCCESS;
        }
        if (r == KDataCacheIdSwitch::UserFailed) {
            switchOffWithError("Cannot set apache uid. Kovo Data Cache will not be started");
            return KOVO_SUCCESS;
        }
    }
    KDebug::setRotationSize(DC_LOG, int(datacache_globals.log_rotation_size));

    const KStorageInit init(long(datacache_globals.memory_cache_size), long(datacache_globals.dir_level),
                            savePath, datacache_globals.lock_on_expire ? 1 : 0,
                            int(datacache_globals.max_num_namespaces), long(datacache_globals.memory_cache_size_kb));
    int mask = 0;
    QByteArray errorText;
    try {
        // The result is a bit mask of the stores that came up: 1 for shared memory, 2 for disk.
        // One store is enough to keep the cache running.
        mask = KStorageManager::getInstance()->startup(init);
        errorText = KStorageManager::getInstance()->getLastError();
    } catch (const KException& e) {
        // An exception is turned into a mask of 0 instead of returning here, so the ids are still
        // switched back, with that result checked, before the failure is reported.
        errorText = QByteArray(e.what());
        mask = 0;
    }

    // Done before the mask is looked at, so the remaining steps run under the original ids. A
    // failure here switches the cache off even if both stores started.
    if (switching) {
        const KDataCacheIdSwitch::Result r = ids.switchBack();
        if (r == KDataCacheIdSwitch::UserFailed) {
            switchOffWithError("Cannot revert to original uid. Kovo Data Cache will not be started");
            return KOVO_SUCCESS;
        }
        if (r == KDataCacheIdSwitch::GroupFailed) {
            switchOffWithError("Cannot revert to original gid. Kovo Data Cache will not be started");
            return KOVO_SUCCESS;
        }
    }

    if (mask == 0) {
        const QByteArray line = "Could not initialize Kovo Data Cache: " + errorText;
        switchOffWithError(line.constData());
        return KOVO_SUCCESS;
    }
    // With a mask of 3 both flags are set and nothing is logged; with 2 only the disk store is
    // enabled and a warning names the shared memory one. The shared memory store is fetched only
    // when its bit is set.
    if (mask & 1) {
        datacache_globals.shmEnabled = 1;
        KStorageManager::getInstance()->getStorage(TypeShm)->setErrorStream(DC_LOG);
    } else {
        KLOG(DC_LOG, KDebug::KWARNING) << "Could not initialize Kovo Data Cache shared memory module: " + errorText;
    }
    if (mask & 2) {
        datacache_globals.diskEnabled = 1;
    } else {
        KLOG(DC_LOG, KDebug::KWARNING) << "Could not initialize Kovo Data Cache disk memory module: " + errorText;
    }

    // Reached only when at least one store is up. The placeholder is replaced by the install
    // directory: "KOVO_PREFIX/x" with "/opt/kovo" becomes "/opt/kovo/x".
    QString connection = QString::fromLocal8Bit(kovo_get_statsd_connection_string());
    connection.replace(QLatin1String("KOVO_PREFIX"), QString::fromLocal8Bit(installDir ? installDir : ""));
    statsdClient.setConnectionString(connection);
    return KOVO_SUCCESS;
}

// Runs even when the cache is off, and clears the per-request state again because request end
// skips its own clearing in that case. The timer starts last, and request end reads it for the
// request's age.
int km_activate_datacache(int, int)
{
    kovo_datacache_functions_request_start();
    wasActiveInRequest = false;
    gFailedFetchEntries.clear();
    gReportedCache = 0;
    kovo_reset_dc_request_statistics();
    gTimer.start();
    return KOVO_SUCCESS;
}

int km_deactivate_datacache(int, int)
{
    // Stands before the enabled test because its counterpart at request start runs unconditionally
    // too, and the two have to stay paired.
    kovo_datacache_functions_request_end();
    if (!datacache_globals.pcacheEnabled)
        return KOVO_SUCCESS;
    // One reading of the clock: the request's age and its messages' time.
    TimeVal_t now;
    KTime::getTimestamp(now);
    // Integer division drops the remainder, so a reading of 2999 gives 2.
    const qint64 ageMs = gTimer.stop(now) / 1000;
    // The switches as the request's calls read them (read now if none did).
    if (wasActiveInRequest && isStatsEnabledInRequest())
        kovo_report_request_summary();
    // A request that counted nothing has nothing to send: only one that did
    // asks whether it came on an internal port.
    if (datacache_globals.enable_statistics && !statsdClient.isEmpty()) {
        if (kovo_is_internal_request()) {
            KLOG(DC_LOG, KDebug::KDBG3) << "DataCache Pulse is disabled for internal Kovo Server requests";
        } else {
            // Added only after the client was found to hold messages; adding them earlier would
            // make isEmpty() false for each request and send times for those that counted nothing.
            kovo_add_request_time_messages(ageMs, now);
            statsdClient.send(gAggregtor, DC_LOG);
        }
    }
    // Runs whether or not the messages were sent, so those of an internal request do not leak into
    // the next one.
    statsdClient.clear(DC_LOG);
    kovo_reset_dc_request_statistics();
    gFailedFetchEntries.clear();
    return KOVO_SUCCESS;
}

// The log stream goes last, since the storage manager's shutdown and the warning after it still
// write to DC_LOG.
int km_shutdown_datacache(int, int module_number)
{
    KLOG(DC_LOG, KDebug::KDBG1) << "Data Cache unloaded in process" << qint64(::getpid());
    KOVO_UNREGISTER_INI_ENTRIES();
    int result = KOVO_SUCCESS;
    // The short circuit keeps the storage manager untouched when the cache was switched off, and
    // the result then stays KOVO_SUCCESS. The second argument is false under php-fpm and true
    // elsewhere.
    if (datacache_globals.pcacheEnabled
        && !KStorageManager::getInstance()->shutdown(DC_LOG, !kovo_is_fpm())) {
        KLOG(DC_LOG, KDebug::KWARNING) << "Could not shutdown Kovo Cache properly";
        result = KOVO_FAILURE;
    }
    gKovoServerInfo.reset();
    if (s_ownLogStream) {
        // DC_LOG is pointed back at standard error before the old stream is unregistered, so it
        // never names a stream that is gone.
        const KDebug::StreamId stream = DC_LOG;
        DC_LOG = KDebug::STDERR;
        KDebug::unregisterStream(stream);
        s_ownLogStream = false;
    }
    return result;
}

// Shows the state that startup reached, not the directives alone: with enable set but a failed
// start, "Enabled" reads "No".
void kovo_datacache_info(kovo_module_entry*)
{
    php_info_print_table_start();
    php_info_print_table_row(2, "Version", DataCacheVersion);
    php_info_print_table_row(2, "Enabled", datacache_globals.pcacheEnabled ? "Yes" : "No");
    php_info_print_table_row(2, "Shared Memory Storage Enabled", datacache_globals.shmEnabled ? "Yes" : "No");
    php_info_print_table_row(2, "Disk Storage Enabled", datacache_globals.diskEnabled ? "Yes" : "No");
    const QByteArray path = !lighttpdSavePath.isEmpty()
        ? lighttpdSavePath
        : QByteArray(datacache_globals.save_path ? datacache_globals.save_path : "");
    php_info_print_table_row(2, "Disk storage save path", path.constData());
    // The named byte arrays keep the digits alive while the print call reads them through a plain
    // pointer.
    const QByteArray depth = QByteArray::number(qint64(datacache_globals.dir_level));
    php_info_print_table_row(2, "Disk storage directory depth", depth.constData());
    const QByteArray size = QByteArray::number(qint64(datacache_globals.memory_cache_size));
    php_info_print_table_row(2, "Shared memory storage cache size", size.constData());
    php_info_print_table_end();
}

// The fields are positional and the four handlers share one signature, so exchanging two of them
// would still compile. The order is startup, shutdown, request start, request end.
kovo_module_entry KovoDataCache_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    DataCacheName,
    datacache_functions,
    km_startup_datacache,
    km_shutdown_datacache,
    km_activate_datacache,
    km_deactivate_datacache,
    kovo_datacache_info,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

// Takes its name and version from the same constants as the module entry and the information page,
// which keeps them in step.
KOVO_EXT_STARTUP_RECORDS(KovoDataCache_module_entry, DataCacheName, DataCacheVersion, KOVO_EXTENSION_API_NO_71,
                         KOVO_EXTENSION_BUILD_ID_71)
