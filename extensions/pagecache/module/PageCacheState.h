/*
 * Gives including files direct access to the same variables, so start-up, request handling and
 * response capture can share results without passing them as arguments. These are ordinary
 * globals: a per-request value is still there for the next request unless it is assigned again. A
 * new variable needs an extern line here and one definition elsewhere.
 */
#ifndef PAGECACHESTATE_H
#define PAGECACHESTATE_H

// The state the parts of the page-cache extension share: its one static
// directive record, what lives per process and what lives per request.

#include "KDebug.h"
#include "KovoServerInfo.h"
#include "kovo_engine.h"
#include "kovo_runtime.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <list>
#include <memory>

class KCacheRule;
class PageCachePurgeRules;

struct page_cache_globals_t
{
    kovo_bool enable;
    kovo_long log_verbosity_level;
    kovo_long dir_depth;
    char* save_path;
    // KHTMLCache::init expects pagecache_rules_schema.xsd beside the rules file and takes the
    // directory above as the install directory: /srv/app/etc/rules.xml gives /srv/app.
    char* dependencies_file;
    kovo_bool compression_enable;
    kovo_long clean_frequency;
    kovo_long log_rotation_size;
    // KHTMLCache::init raises a limit below 1 to 1, so 0 still leaves room for one matched rule.
    kovo_long max_cached_rules;
    kovo_bool enable_qa_info;
    int level;
    kovo_bool ordered_rule_matching;
    kovo_bool enable_pulse;
    kovo_bool enable_cli;
};

extern page_cache_globals_t page_cache_globals;
extern const char* const PageCacheName;

// Per process.
extern bool module_enabled;
extern QByteArray absolute_dependencies_file;
extern QByteArray absolute_save_path;
extern QString rulesFileName;
extern QDateTime rulesLastModified;
extern std::unique_ptr<KovoServerInfo> gServerInfo;
extern PageCachePurgeRules* purgeRules;
extern KDebug::StreamId HCACHE;
extern int (*old_header_handler)(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*);
extern void (*old_flush)(void*);
extern kovo_compile_file_t orig_compile_file;
extern kovo_module_entry* session_module;
extern php_ps_globals* ps_globals_ptr;
extern QHash<QByteArray, kovo_if_handler_t>* orig_session_handlers;
extern int (*orig_session_startup)(int, int);
extern bool session_init_ok;
extern int cleanLastRequest;

// Per request.
extern KCacheRule* cacheRule;
extern QByteArray requestUrl;
extern QByteArray ruleKey;
extern QByteArray ruleNs;
extern QByteArray specificKey;
extern int currentRequestAppId;
extern bool output_is_being_buffered;
extern bool use_compression;
extern bool cacheable_request;
extern bool wait_for_session_data;
extern bool need_structures_restore;
// KHTMLCache::storeEntry treats output that is already compressed differently: it stores the bytes
// unchanged under the key plus ".z", then unpacks them for the plain copy.
extern bool currentResponseIsCompressed;
extern bool currentResponseIsGzip;
extern bool currentResponseLastModifiedSent;
extern bool session_data_being_updated;
extern std::list<QByteArray> cuurentRequestResponseHeaders;
// KHTMLCache::storeEntry takes a list of this type and removes "Content-Encoding: gzip" by exact
// match, so spelling and spacing matter.
extern std::list<QByteArray> headersForStoring;
extern QList<kovo_stats_record> requestStatistics;

// The module shell.
void reloadConfiguration(bool firstLoad);
bool isStatsEnabled();
void kemSetExtensionDisabled(const char* reason);
void page_cache_sapi_add_header(const QByteArray& header);

// Request handling.
int km_activate_KovoPageCache(int type, int module_number);
int km_deactivate_KovoPageCache(int type, int module_number);
bool set_session_handlers();
void restore_session_handlers();
void releasePHPHooks();

// Response capture.
void page_cache_set_output_handler(int flags);
// Shares its signature with old_header_handler, so either fits the same handler slot.
int page_cache_header_handler(sapi_header_struct* header, sapi_header_op_enum op, sapi_headers_struct* headers);
void disableCachingForCurrentRequest();

#endif // PAGECACHESTATE_H
