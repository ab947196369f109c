/*
 * Gives the extension's shared variables their storage and starting values, one copy per process.
 * Nothing here resets them between requests, so a per-request value stays until other code assigns
 * it again.
 */
#include "PageCacheState.h"

#include "PageCachePurgeRules.h"

// Static storage zeroes the record, so its paths start null and its flags off.
page_cache_globals_t page_cache_globals;

bool module_enabled = false;
QByteArray absolute_dependencies_file;
QByteArray absolute_save_path;
QString rulesFileName;
QDateTime rulesLastModified;
std::unique_ptr<KovoServerInfo> gServerInfo;
PageCachePurgeRules* purgeRules = nullptr;
KDebug::StreamId HCACHE; // 1 until start-up registers the stream
int (*old_header_handler)(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*) = nullptr;
void (*old_flush)(void*) = nullptr;
kovo_compile_file_t orig_compile_file = nullptr;
kovo_module_entry* session_module = nullptr;
php_ps_globals* ps_globals_ptr = nullptr;
QHash<QByteArray, kovo_if_handler_t>* orig_session_handlers = nullptr;
int (*orig_session_startup)(int, int) = nullptr;
bool session_init_ok = false;
int cleanLastRequest = 1;

// A rule returned by KHTMLCache::getOrderedMatchingRuleForUrl belongs to the match cache, which
// may delete it at a later insertion or at init. Such a pointer must not be deleted or kept here
// past either.
KCacheRule* cacheRule = nullptr;
QByteArray requestUrl;
QByteArray ruleKey;
QByteArray ruleNs;
QByteArray specificKey;
int currentRequestAppId = 0;
bool output_is_being_buffered = false;
bool use_compression = false;
bool cacheable_request = false;
bool wait_for_session_data = false;
bool need_structures_restore = false;
bool currentResponseIsCompressed = false;
bool currentResponseIsGzip = false;
bool currentResponseLastModifiedSent = false;
bool session_data_being_updated = false;
std::list<QByteArray> cuurentRequestResponseHeaders;
std::list<QByteArray> headersForStoring;
QList<kovo_stats_record> requestStatistics;
