// The session-clustering engine extension: its records, directives and
// constants, module start (which disables the module with a reason for the
// extension manager instead of failing), request start, shutdown and the
// information page. The save handler is SessionSaveHandler, the daemon
// connection SessionConnection, the PHP functions SessionAdminFunctions.

#include "KException.h"
#include "KNetworkClient.h"
#include "KPrivilegesDropper.h"
#include "McConfig.h"
#include "SessionAdminFunctions.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "SessionSaveHandler.h"
#include "SessionWire.h"
#include "sess_cluster_globals.h"

#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_ext_records.h"
#include "kovo_runtime.h"
#include "kovo_session.h"

#include <QtCore/QFile>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

namespace {

// report() disables the extension under this name, and the module entry and the startup records
// carry it too, so the three must stay the same.
const char* const DisplayName = "Kovo Session Clustering";
const char* const Version = "9.2.0";
const char* const LogFileName = "sc.log";

// PHP_INI_SYSTEM keeps scripts from changing these at run time. Module start copies the port,
// socket, lock, high-availability and log settings into McConfig, while the quick-connect time-out
// is read straight from sesscluster_globals for each probe.
KOVO_INI_BEGIN(sesscluster_ini)
    KOVO_STD_INI_ENTRY("kovo_sc.enable", "0", PHP_INI_SYSTEM, OnUpdateBool, enable, sesscluster_globals_t,
                       sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.sessd_port", "10062", PHP_INI_SYSTEM, OnUpdateLong, sessd_port, sesscluster_globals_t,
                       sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.use_unix_sockets", "1", PHP_INI_SYSTEM, OnUpdateBool, use_unix_sockets,
                       sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.unix_socket_filename", "sessd.sock", PHP_INI_SYSTEM, OnUpdateString,
                       unix_socket_filename, sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.quick_connect_timeout", "500", PHP_INI_SYSTEM, OnUpdateLong, quick_connect_timeout,
                       sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.lock_timeout", "1", PHP_INI_SYSTEM, OnUpdateLong, lock_timeout, sesscluster_globals_t,
                       sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.lock_retry_timeout", "1000", PHP_INI_SYSTEM, OnUpdateLong, lock_retry_timeout,
                       sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.ha_enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, ha_enabled, sesscluster_globals_t,
                       sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.log_rotation_size", "10", PHP_INI_SYSTEM, OnUpdateLong, log_rotation_size,
                       sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.session_compression_enabled", "0", PHP_INI_SYSTEM, OnUpdateBool,
                       session_compression_enabled, sesscluster_globals_t, sesscluster_globals)
    KOVO_STD_INI_ENTRY("kovo_sc.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity_level,
                       sesscluster_globals_t, sesscluster_globals)
    // The handshake's secret lives in a file only the web server's user and
    // the daemon read, never in a directive the information page shows.
    KOVO_STD_INI_ENTRY("kovo_sc.handshake_credential_file", "", PHP_INI_SYSTEM, OnUpdateString,
                       handshake_credential_file, sesscluster_globals_t, sesscluster_globals)
KOVO_INI_END()

QByteArray disabledReason;
// Owns the bytes that sesscluster_globals.handshake_credential points to, so it must not be
// changed without setting that pointer again.
QByteArray s_credential;
// Tells shutdown whether SC was registered here; without it a stream that was not opened could be
// unregistered.
bool s_ownLogStream = false;

void report(const QByteArray& reason)
{
    kovo_ext_set_disabled(DisplayName, reason.constData());
}

// Switches clustering off while the engine goes on. The reason is kept for the information page
// and also passed to the extension manager. The caller decides whether to continue: module start
// returns after some reasons and finishes its setup after others.
void disable(const QByteArray& reason)
{
    disabledReason = reason;
    report(reason);
    McConfig::instance()->setEnabled(false);
}

const char* yesNo(bool value, const char* yes, const char* no)
{
    return value ? yes : no;
}

// The first line of the credential file; throws when it cannot be read.
void readCredential()
{
    const char* path = sesscluster_globals.handshake_credential_file;
    // Both are cleared before anything can fail, so neither a return nor an exception leaves an
    // old credential or a pointer into replaced bytes.
    s_credential.clear();
    sesscluster_globals.handshake_credential = nullptr;
    // An unset directive is no error: the credential stays null. A path that is set must give a
    // readable file with a non-empty first line, or the exception disables the module.
    if (!path || !*path)
        return;
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Cannot read the handshake credential file %1: %2")
                             .arg(QFile::decodeName(path), file.errorString()));
    // Reads at most 4096 bytes and strips blanks and the line end from both sides, so a blank
    // first line counts as empty even when a later line has text.
    s_credential = file.readLine(4096).trimmed();
    if (s_credential.isEmpty())
        throw KException(QStringLiteral("The handshake credential file %1 is empty").arg(QFile::decodeName(path)));
    sesscluster_globals.handshake_credential = s_credential.data();
}

// The log stream, opened as the web server's user; throws KException.
void openLogStream(const char* logFile)
{
    const unsigned int uid = kovo_get_httpd_uid();
    if (uid == static_cast<unsigned int>(-1))
        throw KException("Failed to get httpd_uid");
    const unsigned int gid = kovo_get_httpd_gid();
    if (gid == static_cast<unsigned int>(-1))
        throw KException("Failed to get httpd_gid");
    // Lives to the end of the function, so the log stream and the credential file are both opened
    // under it and an exception destroys it as well. It is left out in one case: FastCGI without
    // FPM.
    std::unique_ptr<KPrivilegesDropper> dropper;
    if (!(kovo_is_fcgi() && !kovo_is_fpm()))
        dropper.reset(new KPrivilegesDropper(uid_t(uid), gid_t(gid)));
    SC = KDebug::registerStream("Sess Cluster", logFile);
    // Set before readCredential(), which may throw: the stream is registered by then, and shutdown
    // must still unregister it.
    s_ownLogStream = true;
    McConfig* config = McConfig::instance();
    KDebug::setDebugLevel(SC, config->getVerbosityLevel());
    KDebug::setRotationSize(SC, config->getLogRotationSize());
    readCredential();
}

// True when the handler is "cluster" and the hash bits are above 5. The
// values are the configuration's own (the copy takes no reference).
bool hashBitsUnsupported()
{
    kval handler;
    kval bits;
    bool cluster = false;
    bool tooMany = false;
    // sizeof counts the closing zero byte, so 1 is taken off for the key's length. A missing entry
    // leaves its flag false and counts as supported.
    if (kovo_config_get_entry("session.save_handler", sizeof("session.save_handler") - 1, &handler) == 0) {
        cluster = KV_IS_STRING(&handler) && QByteArray(KV_STRVAL(&handler), int(KV_STRLEN(&handler))) == "cluster";
    }
    if (kovo_config_get_entry("session.hash_bits_per_character", sizeof("session.hash_bits_per_character") - 1,
                              &bits) == 0) {
        // "5" passes and "6" is too many; a text without leading digits reads as 0 and passes.
        tooMany = KV_IS_STRING(&bits) && std::atoi(KV_STRVAL(&bits)) > 5;
    }
    return cluster && tooMany;
}

// Builds what request handling and the connection use; the objects allocated here are freed in
// km_shutdown_sess_cluster(). It also runs when the hash-bits check has disabled the module.
void sess_cluster_globals_ctor()
{
    sess_cluster_globals.hashEcToUserMessage = new QHash<int, QString>;
    fillErrorCodeTexts(*sess_cluster_globals.hashEcToUserMessage);
    sess_cluster_globals.new_session = 0;
    sess_cluster_globals.graceful = 0;
    sess_cluster_globals.startRequest = 0;
    sess_cluster_globals.ps_create_sid_nesting_level = 0;
    sess_cluster_globals.currentKey = nullptr;
    sess_cluster_globals.thisHost = new _Host{0, 0, 0};
    // The nothrow form gives null instead of an exception, so a failed allocation disables the
    // module and startup goes on. Later users therefore test the pointer first.
    sess_cluster_globals.network_client = new (std::nothrow) KNetworkClient;
    if (!sess_cluster_globals.network_client)
        disable(QStringLiteral("Could not allocate %1 bytes").arg(sizeof(KNetworkClient)).toUtf8());
    else
        sess_cluster_globals.network_client->setDeadlinePerRequest(true);
}

void reconnect()
{
    establishConnection(false);
}

// Each path returns KOVO_SUCCESS, so a problem disables clustering and does not stop the engine.
// The order matters: directives are registered before they are read, McConfig is filled before the
// log stream takes its level and rotation size, and the save handler is registered last.
int km_startup_sess_cluster(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(sesscluster_ini);
    kovo_config_register_entries();
    std::srand(unsigned(std::time(nullptr)));
    // The status numbers for reading the result of kovo_sc_get_daemon_status(); KOVO_SC_STATUS_OFF
    // must stay 0 because askDaemonStatus() gives 0 when it cannot get a status.
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_OFF", 0, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_OK", 2, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_INTERNAL_ERROR", 3, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_STANDBY", 1, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_SHUTDOWN_IN_PROCESS", 4, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_SHUTDOWN_FAILED", 5, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_STARTING_UP_ERROR", 7, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_STARTING_UP", 6, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_STATUS_RELOADING", 8, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_NO_ERROR", 0, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_NETWORK_ERROR", 1, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_TIMEOUT_ERROR", 2, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("KOVO_SC_UNKNOWN_ERROR", 3, CONST_CS | CONST_PERSISTENT);
    resetDaemonStatusCache();

    McConfig* config = McConfig::instance();
    // Returns before the settings are copied, so McConfig keeps its defaults, and no log stream is
    // opened nor save handler registered.
    if (kovo_check_supported_sapi() != 0) {
        disable("Unsupported sapi");
        return KOVO_SUCCESS;
    }
    const char* translated = kovo_static_translate_path(LogFileName, KOVO_DIR_LOG);
    const QByteArray logFile(translated ? translated : LogFileName);

    // Must precede the checks below: disable() sets the flag back to false, and switching it on
    // after them would undo that.
    config->setEnabled(true);
    config->setHaEnabled(sesscluster_globals.ha_enabled);
    config->setSessdTcpPort(quint16(sesscluster_globals.sessd_port));
    config->setLockTimeout(sesscluster_globals.lock_timeout);
    config->setLockRetryTimeout(sesscluster_globals.lock_retry_timeout);
    config->setLogRotationSize(int(sesscluster_globals.log_rotation_size));
    config->setUnixSocketPath(QByteArray(sesscluster_globals.unix_socket_filename
                                             ? sesscluster_globals.unix_socket_filename
                                             : ""));
    config->setUseUnixSockets(sesscluster_globals.use_unix_sockets);
    config->setVerbosityLevel(int(sesscluster_globals.log_verbosity_level));

    try {
        openLogStream(logFile.constData());
    } catch (const KException& e) {
        // Covers failures of the user lookup, the stream and the credential alike. Returning here
        // leaves the client uncreated and the save handler unregistered.
        KLOG_EX(10, SC, KDebug::KERROR) << e.what();
        disable(QByteArray(e.what()));
        return KOVO_SUCCESS;
    }
    kovo_config_check_global_directives(SC);

    kDebug3(SC) << "Config: enabled -" << yesNo(config->isEnabled(), "true", "false");
    kDebug3(SC) << "Config: ha enabled -" << yesNo(config->isHaEnabled(), "true", "false");
    kDebug3(SC) << "Config: sessd tcp port -" << config->getSessdTcpPort();
    kDebug3(SC) << "Config: unix socket file -" << config->getUnixSocketPath();
    kDebug3(SC) << "Config: use unix socket file -" << yesNo(config->useUnixSockets(), "true", "false");
    kDebug3(SC) << "Config: lock timeout - " << qint64(config->getLockTimeout());
    kDebug3(SC) << "Config: lock retry timeout - " << qint64(config->getLockRetryTimeout());
    kDebug3(SC) << "Config: Session compression enabled:"
                << yesNo(sesscluster_globals.session_compression_enabled, "YES", "NO");

    if (hashBitsUnsupported()) {
        KLOG(SC, KDebug::KNOTICE)
            << "Kovo Session Clustering does not support session.hash_bits_per_character higher than 5";
        // Startup goes on, so the globals and the client are still set up; the isEnabled() test
        // below keeps the save handler from being registered.
        disable("Session Clustering does not support session.hash_bits_per_character higher than 5");
    }

    sess_cluster_globals_ctor();
    set_protocols_offset();
    setSessionReconnectFunction(reconnect);

    // Asked again because the hash-bits check or a failed client allocation may have disabled the
    // module since.
    if (config->isEnabled() && php_session_register_module(&ps_sess_cluster) != KOVO_SUCCESS) {
        KLOG_EX(11, SC, KDebug::KERROR) << "failed to register module";
        disable("failed to register module");
    }
    return KOVO_SUCCESS;
}

int km_activate_sess_cluster(int, int)
{
    sess_cluster_globals.session_flushed = 0;
    sess_cluster_globals.session_written = 0;
    // A nested id creation ends its request; it must not stay in progress.
    sess_cluster_globals.ps_create_sid_nesting_level = 0;
    // Each request may wait for the daemon up to the read time-out again.
    if (sess_cluster_globals.network_client)
        sess_cluster_globals.network_client->resetDeadline();
    return KOVO_SUCCESS;
}

int km_shutdown_sess_cluster(int, int module_number)
{
    McConfig::free();
    kovo_config_hash_shutdown();
    delete sess_cluster_globals.thisHost;
    sess_cluster_globals.thisHost = nullptr;
    if (KNetworkClient* client = sess_cluster_globals.network_client) {
        if (client->connected())
            SHUTDOWN(client);
        delete client;
        sess_cluster_globals.network_client = nullptr;
    }
    if (s_ownLogStream) {
        const KDebug::StreamId stream = SC;
        // SC is moved to standard output before the stream goes, so a later log call does not use
        // an unregistered id.
        SC = KDebug::STDOUT;
        KDebug::unregisterStream(stream);
        s_ownLogStream = false;
    }
    delete sess_cluster_globals.hashEcToUserMessage;
    sess_cluster_globals.hashEcToUserMessage = nullptr;
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

void km_info_sess_cluster(kovo_module_entry*)
{
    McConfig* config = McConfig::instance();
    php_info_print_table_start();
    php_info_print_table_row(2, "Clustering Session Module", yesNo(config->isEnabled(), "Enabled", "Disabled"));
    // A disabled module shows its reason and no settings, which may be mere defaults at that
    // point.
    if (!config->isEnabled()) {
        const QByteArray reason = disabledReason.left(254);
        php_info_print_table_row(2, "Reason", reason.constData());
        php_info_print_table_end();
        return;
    }
    php_info_print_table_row(2, "Version", haEnabled() ? "4.1.0_HA" : "4.1.0_REGULAR");
    php_info_print_table_row(2, "Using unix sockets", yesNo(config->useUnixSockets(), "yes", "no"));
    if (config->useUnixSockets()) {
        // The name as configured, not the resolved path: with the default the row shows sessd.sock
        // without its directory. It ends at the first zero byte and after 254 bytes at most.
        const QByteArray path = QByteArray(config->getUnixSocketPath().constData()).left(254);
        php_info_print_table_row(2, "Daemon unix socket file", path.constData());
    }
    const QByteArray port = QByteArray::number(config->getSessdTcpPort());
    php_info_print_table_row(2, "Daemon TCP Local Port", port.constData());
    php_info_print_table_row(2, "High Availability", yesNo(haEnabled(), "Enabled", "Disabled"));
    const QByteArray c2d = QByteArray::number(_c2d_id);
    php_info_print_table_row(2, "Client-to-daemon Protocol Id", c2d.constData());
    const QByteArray d2d = QByteArray::number(_d2d_id);
    php_info_print_table_row(2, "Daemon-to-daemon Protocol Id", d2d.constData());
    php_info_print_table_row(2, "sess_cluster Log File", LogFileName);
    const QByteArray level = QByteArray::number(config->getVerbosityLevel());
    php_info_print_table_row(2, "Verbosity Level", level.constData());
    php_info_print_table_end();
}

// The values are matched by position: startup, shutdown, request start, request end, information
// page. Swapping two functions with the same signature would compile and run them at the wrong
// moment.
kovo_module_entry sesscluster_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    DisplayName,
    sess_cluster_functions,
    km_startup_sess_cluster,
    km_shutdown_sess_cluster,
    km_activate_sess_cluster,
    km_deactivate_sess_cluster,
    km_info_sess_cluster,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

KOVO_EXT_STARTUP_RECORDS(sesscluster_module_entry, DisplayName, Version, KOVO_EXTENSION_API_NO_71,
                         KOVO_EXTENSION_BUILD_ID_71)

extern "C" {
// C linkage keeps the name unmangled, so the engine's loader can look it up. The entry is static;
// the caller gets a pointer it must not free.
KOVO_API kovo_module_entry* get_module(void)
{
    return &sesscluster_module_entry;
}
}
