// The page cache engine extension: its records, directives, module start-up
// (which disables the cache with a reason rather than fail), the rules
// reload, shutdown and the information page.

#include "KException.h"
#include "KHTMLCache.h"
#include "KPrivilegesDropper.h"
#include "PageCacheCompression.h"
#include "PageCacheFunctions.h"
#include "PageCachePulse.h"
#include "PageCachePurgeRules.h"
#include "PageCacheState.h"
#include "kovo_config.h"
#include "kovo_ext_records.h"
#include "kovo_ext_startup.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLocale>

#include <unistd.h>

const char* const PageCacheName = "Kovo Page Cache";

namespace {

const char* const PageCacheVersion = "9.2.0";

KOVO_INI_BEGIN(pagecache_ini)
    KOVO_STD_INI_ENTRY("kovo_pagecache.enable", "1", PHP_INI_SYSTEM, OnUpdateBool, enable, page_cache_globals_t,
                       page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.pulse.enable", "1", PHP_INI_SYSTEM, OnUpdateBool, enable_pulse,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.save_path", "pagecache", PHP_INI_SYSTEM, OnUpdateString, save_path,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.dir_depth", "2", PHP_INI_SYSTEM, OnUpdateLong, dir_depth, page_cache_globals_t,
                       page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.log_verbosity_level", "2", PHP_INI_SYSTEM, OnUpdateLong, log_verbosity_level,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.dependencies_file", "pagecache_rules.xml", PHP_INI_SYSTEM, OnUpdateString,
                       dependencies_file, page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.compression_enable", "1", PHP_INI_SYSTEM, OnUpdateBool, compression_enable,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.clean_frequency", "300", PHP_INI_SYSTEM, OnUpdateLong, clean_frequency,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.log_rotation_size", "10", PHP_INI_ALL, OnUpdateLong, log_rotation_size,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.max_cached_rules", "100", PHP_INI_ALL, OnUpdateLong, max_cached_rules,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.enable_qa_info", "0", PHP_INI_ALL, OnUpdateBool, enable_qa_info,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.ordered_rule_matching", "1", PHP_INI_ALL, OnUpdateBool, ordered_rule_matching,
                       page_cache_globals_t, page_cache_globals)
    KOVO_STD_INI_ENTRY("kovo_pagecache.enable_cli", "0", PHP_INI_ALL, OnUpdateBool, enable_cli, page_cache_globals_t,
                       page_cache_globals)
KOVO_INI_END()

bool s_ownLogStream = false;

void disable(const char* reason)
{
    module_enabled = false;
    kemSetExtensionDisabled(reason);
}

// The web server's user and group while files are made, where the process
// can switch (a supported web SAPI that is not a traditional FastCGI).
std::unique_ptr<KPrivilegesDropper> privilegeSwitch()
{
    if (kovo_check_supported_sapi() != 0 || kovo_is_traditional_fcgi())
        return nullptr;
    const unsigned int uid = kovo_get_httpd_uid(), gid = kovo_get_httpd_gid();
    if (uid == static_cast<unsigned int>(-1) || gid == static_cast<unsigned int>(-1))
        return nullptr;
    return std::unique_ptr<KPrivilegesDropper>(new KPrivilegesDropper(uid_t(uid), gid_t(gid)));
}

QByteArray joined(const char* value, int dirIndex)
{
    char* out = nullptr;
    if (kovo_alloc_translate_path(&out, value ? value : "", dirIndex) <= 0 || !out)
        return QByteArray(value ? value : "");
    const QByteArray path(out);
    ::free(out);
    return path;
}

QByteArray number(kovo_long value)
{
    return QByteArray::number(qint64(value));
}

int km_startup_KovoPageCache(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(pagecache_ini);
    kovo_config_register_entries();
    delete purgeRules;
    purgeRules = nullptr;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::system().country()));
    const QByteArray logPath = joined("pagecache.log", KOVO_DIR_LOG);

    try {
        std::unique_ptr<KPrivilegesDropper> ids = privilegeSwitch();
        HCACHE = KDebug::registerStream("Page-Cache", logPath);
        s_ownLogStream = true;
        KDebug::setDebugLevel(HCACHE, int(page_cache_globals.log_verbosity_level));
        setPageCacheLogStream(HCACHE);
        kovo_config_check_global_directives(HCACHE);
    } catch (const KException& e) {
        const QByteArray reason = QByteArray("Kovo Page Cache is disabled: ") + e.what();
        KLOG(HCACHE, KDebug::KDBG1) << reason;
        disable(reason.constData());
        return KOVO_SUCCESS;
    }
    if (!page_cache_globals.enable) {
        KLOG(HCACHE, KDebug::KDBG1) << "";
        disable("");
        return KOVO_SUCCESS;
    }
    const char* installDir = kovo_get_install_dir();
    const char* webServer = kovo_get_webserver_type();
    gServerInfo.reset(new KovoServerInfo(QString::fromLocal8Bit(installDir ? installDir : ""),
                                         QString::fromLocal8Bit(webServer ? webServer : ""), HCACHE));
    if (!page_cache_globals.enable_cli && kovo_check_supported_sapi() != 0) {
        const char* reason = "Kovo Page Cache is disabled in CLI/CGI run";
        KLOG(HCACHE, KDebug::KDBG1) << reason;
        disable(reason);
        page_cache_globals.enable_pulse = 0;
        return KOVO_SUCCESS;
    }
    KLOG(HCACHE, KDebug::KDBG3) << "Initializing Kovo Page cache with following parameters:";
    KLOG(HCACHE, KDebug::KDBG3) << "enable:" << int(page_cache_globals.enable);
    KLOG(HCACHE, KDebug::KDBG3) << "savePath:" << page_cache_globals.save_path;
    KLOG(HCACHE, KDebug::KDBG3) << "dirDepth:" << qint64(page_cache_globals.dir_depth);
    KLOG(HCACHE, KDebug::KDBG3) << "dependencies_file:" << page_cache_globals.dependencies_file;
    KLOG(HCACHE, KDebug::KDBG3) << "log_verbosity_level:" << qint64(page_cache_globals.log_verbosity_level);
    KLOG(HCACHE, KDebug::KDBG3) << "compression_enable:" << int(page_cache_globals.compression_enable);
    KLOG(HCACHE, KDebug::KDBG3) << "clean_frequency:" << qint64(page_cache_globals.clean_frequency);
    KLOG(HCACHE, KDebug::KDBG3) << "log_rotation_size:" << qint64(page_cache_globals.log_rotation_size);

    absolute_dependencies_file = joined(page_cache_globals.dependencies_file, KOVO_DIR_CONF);
    absolute_save_path = joined(page_cache_globals.save_path, KOVO_DIR_TEMP);
    rulesFileName = QString::fromUtf8(absolute_dependencies_file);
    PageCachePulse::initialise(*gServerInfo);

    try {
        std::unique_ptr<KPrivilegesDropper> ids = privilegeSwitch();
        KDebug::setRotationSize(HCACHE, int(page_cache_globals.log_rotation_size));
        purgeRules = new PageCachePurgeRules(*gServerInfo, HCACHE);
        module_enabled = page_cache_globals.enable;
        reloadConfiguration(true);
    } catch (const KException& e) {
        KLOG(HCACHE, KDebug::KERROR) << e.what();
        disable(e.what());
        return KOVO_SUCCESS;
    }
    if (set_session_handlers()) {
        page_cache_globals.level = -1;
    } else {
        KLOG(HCACHE, KDebug::KERROR) << "Failed to set session handlers";
        disable("Failed to set session handlers");
    }
    return KOVO_SUCCESS;
}

int km_shutdown_KovoPageCache(int, int module_number)
{
    if (KHTMLCache* cache = KHTMLCache::instance())
        cache->shutdown();
    KHTMLCache::free();
    KOVO_UNREGISTER_INI_ENTRIES();
    releasePHPHooks();
    restore_session_handlers();
    absolute_dependencies_file.clear();
    absolute_save_path.clear();
    if (s_ownLogStream) {
        const KDebug::StreamId stream = HCACHE;
        HCACHE = KDebug::STDERR;
        setPageCacheLogStream(KDebug::STDERR);
        KDebug::unregisterStream(stream);
        s_ownLogStream = false;
    }
    return KOVO_SUCCESS;
}

void km_info_KovoPageCache(kovo_module_entry*)
{
    php_info_print_table_start();
    php_info_print_table_row(2, "Version", PageCacheVersion);
    php_info_print_table_row(2, "Enable", module_enabled ? "Yes" : "No");
    php_info_print_table_row(2, "Cache dependencies file", absolute_dependencies_file.constData());
    php_info_print_table_row(2, "Log verbosity level", number(page_cache_globals.log_verbosity_level).constData());
    php_info_print_table_row(2, "Disk storage directory structure depth",
                             number(page_cache_globals.dir_depth).constData());
    php_info_print_table_row(2, "Disk storage save path", absolute_save_path.constData());
    php_info_print_table_row(2, "Compression enable", number(page_cache_globals.compression_enable).constData());
    php_info_print_table_row(2, "Cache cleaning frequency", number(page_cache_globals.clean_frequency).constData());
    php_info_print_table_end();
}

kovo_module_entry KovoPageCache_module_entry = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    PageCacheName,
    kovopagecache_functions,
    km_startup_KovoPageCache,
    km_shutdown_KovoPageCache,
    km_activate_KovoPageCache,
    km_deactivate_KovoPageCache,
    km_info_KovoPageCache,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

} // namespace

void reloadConfiguration(bool firstLoad)
{
    if (!firstLoad)
        KLOG(HCACHE, KDebug::KDBG1) << "Reloading rules File..";
    if (!module_enabled)
        return;
    rulesLastModified = QFileInfo(rulesFileName).lastModified();
    KLOG(HCACHE, KDebug::KDBG1) << "Rules File:" << rulesFileName;
    if (!QFileInfo(rulesFileName).isReadable())
        throw KException(QStringLiteral("Failed to open Rules File: %1").arg(rulesFileName));
    KHTMLCache::free();
    KHTMLCache* cache = KHTMLCache::instance();
    if (!cache->init(absolute_save_path.constData(), unsigned(page_cache_globals.dir_depth),
                     absolute_dependencies_file.constData(), int(page_cache_globals.clean_frequency), false,
                     int(page_cache_globals.max_cached_rules), firstLoad))
        KLOG(HCACHE, KDebug::KERROR) << cache->getLastError();
}

bool isStatsEnabled()
{
    if (!kovo_get_stats_enabled())
        return false;
    kval value;
    if (kovo_config_get_entry("kovo_statistics.pagecache.enable", sizeof("kovo_statistics.pagecache.enable") - 1, &value)
        != 0)
        return false;
    bool on = false;
    if (KV_IS_STRING(&value))
        on = QByteArray(KV_STRVAL(&value), int(KV_STRLEN(&value))).trimmed().toLongLong() != 0;
    else if (KV_IS_LONG(&value))
        on = KV_LVAL(&value) != 0;
    else if (KV_IS_TRUE(&value))
        on = true;
    return on;
}

void kemSetExtensionDisabled(const char* reason)
{
    kovo_ext_set_disabled(PageCacheName, reason);
}

void page_cache_sapi_add_header(const QByteArray& header)
{
    KLOG(HCACHE, KDebug::KDBG3) << "Sending header:" << header;
    // Asked to duplicate, the engine copies the line before it reads or
    // trims it: the stored line is passed as it is.
    sapi_add_header_ex(const_cast<char*>(header.constData()), size_t(header.size()), 1, 1);
}

KOVO_EXT_STARTUP_RECORDS(KovoPageCache_module_entry, PageCacheName, PageCacheVersion, KOVO_EXTENSION_API_NO_72,
                         KOVO_EXTENSION_BUILD_ID_72)
