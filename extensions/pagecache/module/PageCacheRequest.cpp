// Request handling of the page cache: which requests it takes, the request
// URL and the page key, serving a stored page (304 and 412 for conditional
// requests), buffering the others, the session hooks that postpone the
// decision for session-dependent rules, and request end.

#include "KException.h"
#include "KFileUtils.h"
#include "KHTMLCache.h"
#include "KMD5.h"
#include "KReqbar.h"
#include "PageCachePulse.h"
#include "PageCachePurgeRules.h"
#include "PageCacheState.h"
#include "kovo_request.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <cstring>

namespace {

enum http_status_t
{
    HTTP_OK = 200,
    HTTP_NOT_MODIFIED = 304,
    HTTP_PRECONDITION_FAILED = 412
};

// What the engine stores a page without lifetime for (Part of the disk store).
const quint32 OneYear = 31556926;

bool hooksInstalled = false;
// A page was served inside a session hook: the script ends once the hook returns.
bool bailout_requested = false;
bool flushInstalled = false;
bool compileHookInstalled = false;

const char* serverVariable(const char* name)
{
    if (!sapi_module.getenv)
        return nullptr;
    return sapi_module.getenv(const_cast<char*>(name), strlen(name));
}

void page_cache_flush(void* server_context)
{
    if (old_flush)
        old_flush(server_context);
}

void catchPHPHooks()
{
    if (sapi_module.header_handler != page_cache_header_handler) {
        old_header_handler = sapi_module.header_handler;
        sapi_module.header_handler = page_cache_header_handler;
        hooksInstalled = true;
    }
    if (sapi_module.flush != page_cache_flush) {
        old_flush = sapi_module.flush;
        sapi_module.flush = page_cache_flush;
        flushInstalled = true;
    }
}

kovo_op_array* html_bailout(kovo_file_handle* fh, int)
{
    if (fh && fh->type == KOVO_HANDLE_FP && fh->handle.fp) {
        fclose(fh->handle.fp);
        fh->handle.fp = nullptr;
    }
    kovo_bailout();
}

int page_cache_set_sapi_status(int code)
{
    const int previous = SG(sapi_headers).http_response_code;
    if (code == 0)
        return 0;
    if (code == previous)
        return previous;
    if (SG(sapi_headers).http_status_line) {
        efree(SG(sapi_headers).http_status_line);
        SG(sapi_headers).http_status_line = nullptr;
    }
    SG(sapi_headers).http_response_code = code;
    return previous;
}

// Appends the path of the request URI `uri` to `url`: cut before its first "?"
// unless that is the first character, every run of "/" made one. A URI of
// ASCII bytes is taken as it is; any other goes through its UTF-8 text, as
// the rule matching takes it.
void appendRequestPath(QByteArray& url, const char* uri)
{
    if (!uri)
        return;
    const char* query = std::strchr(uri, '?');
    const char* end = query && query != uri ? query : uri + std::strlen(uri);
    bool ascii = true;
    for (const char* c = uri; c != end && ascii; ++c)
        ascii = static_cast<unsigned char>(*c) < 0x80;
    if (!ascii) {
        QString path = QString::fromUtf8(uri);
        const int cut = path.indexOf(QLatin1Char('?'));
        if (cut > 0)
            path.truncate(cut);
        static const QRegularExpression slashes(QStringLiteral("/+"));
        path.replace(slashes, QStringLiteral("/"));
        url.append(path.toUtf8());
        return;
    }
    // Written in place after what the URL holds: appending byte by byte,
    // or a buffer of its own, cost more than the rest of a hit's URL handling.
    const int before = url.size();
    url.resize(before + int(end - uri));
    char* const start = url.data() + before;
    char* out = start;
    for (const char* c = uri; c != end; ++c)
        if (*c != '/' || out == start || out[-1] != '/')
            *out++ = *c;
    url.truncate(int(out - url.constData()));
}

// The request's URL without the port: scheme, host and path; empty without
// a host. `hostBegin` and `hostEnd`: where the host is in it.
QByteArray requestUrlOf(int* hostBegin, int* hostEnd)
{
    QByteArray plain;
    *hostBegin = *hostEnd = 0;
    const char* hostVar = serverVariable("HTTP_HOST");
    if (!hostVar || !*hostVar)
        return plain;
    const int hostLength = int(std::strlen(hostVar));
    const char* https = serverVariable("HTTPS");
    const char* scheme = https && *https && qstricmp(https, "off") != 0 ? "https://" : "http://";
    const int schemeLength = int(std::strlen(scheme));
    // Built in one buffer, the path written into it.
    const char* uri = serverVariable("REQUEST_URI");
    plain.reserve(schemeLength + hostLength + (uri ? int(std::strlen(uri)) : 0));
    plain.append(scheme, schemeLength).append(hostVar, hostLength);
    appendRequestPath(plain, uri);
    *hostBegin = schemeLength;
    *hostEnd = schemeLength + hostLength;
    return plain;
}

// The request's URL with the port: ":" and "SERVER_PORT" after the host
// when the host names none, else the URL as it is. Built only when the URL
// without the port matches no rule.
QByteArray withPortOf(const QByteArray& plain, int hostBegin, int hostEnd)
{
    if (plain.isEmpty() || std::memchr(plain.constData() + hostBegin, ':', size_t(hostEnd - hostBegin)))
        return plain;
    const char* port = serverVariable("SERVER_PORT");
    if (!port)
        return plain;
    const int portLength = int(std::strlen(port));
    QByteArray withPort;
    withPort.reserve(plain.size() + 1 + portLength);
    withPort.append(plain.constData(), hostEnd)
        .append(':')
        .append(port, portLength)
        .append(plain.constData() + hostEnd, plain.size() - hostEnd);
    return withPort;
}

bool clientAcceptsCompression()
{
    const char* encoding = serverVariable("HTTP_ACCEPT_ENCODING");
    return encoding && strstr(encoding, "gzip");
}

kovo_stats_record statsRecord(int counterType)
{
    kovo_stats_record record;
    record.counter_type = counterType;
    record.counter_sub_type = -1;
    record.counter_value = 1.0;
    record.app_id = currentRequestAppId;
    record.user_module = nullptr;
    record.user_namespace = nullptr;
    record.extra_data = nullptr;
    return record;
}

void addHitRecord()
{
    if (isStatsEnabled())
        requestStatistics.append(statsRecord(15));
}

void addMissRecord()
{
    if (isStatsEnabled())
        requestStatistics.append(statsRecord(16));
}

// A rule that does not name one host answers for any Host header the client
// sends; its pages are kept apart by the host they were made for, so a page
// built for a forged Host is never served to another site's visitors.
bool keyedByHost(const KCacheRule& rule)
{
    return rule.getUrl().getHost().contains("<default-server>") || !rule.getRegexp().pattern().isEmpty();
}

QByteArray splitByText()
{
    QByteArray text = cacheRule->splitByString();
    if (keyedByHost(*cacheRule)) {
        const char* host = serverVariable("HTTP_HOST");
        text.prepend(QByteArray("_SERVER[HTTP_HOST]") + (host ? host : ""));
    }
    return text;
}

// The copy's expiry less the rule's lifetime: when it was stored, as long
// as the rule keeps the lifetime it was stored with (a rule without a
// lifetime keeps its pages for a year).
quint32 expiryLessLifetime(quint32 stamp)
{
    return stamp - (cacheRule->getLifetime() ? cacheRule->getLifetime() : OneYear);
}

bool isValid(const PageCacheStoredItem& item)
{
    return item.getFormatVersion() != 0;
}

// When a valid copy of the page was stored, for the purge rules: the copy
// keeps the time without its zone (KHTMLCache::creationTimeOf).
QDateTime storedAt(const PageCacheStoredItem& copy)
{
    if (!isValid(copy))
        return QDateTime();
    const quint32 stamp = KHTMLCache::instance()->lastModifiedTime(ruleNs, specificKey);
    return QDateTime::fromSecsSinceEpoch(KHTMLCache::creationTimeOf(copy, expiryLessLifetime(stamp)), Qt::UTC);
}

http_status_t checkModifiedSinceHeaders(const PageCacheStoredItem& stored)
{
    if (!sapi_module.getenv)
        return HTTP_OK;
    bool unmodified = false;
    const char* value = serverVariable("HTTP_IF_UNMODIFIED_SINCE");
    if (value) {
        KLOG(HCACHE, KDebug::KDBG1) << "If-Unmodified-Since header received:" << value;
        unmodified = true;
    } else {
        value = serverVariable("HTTP_IF_MODIFIED_SINCE");
        if (!value)
            return HTTP_OK;
        KLOG(HCACHE, KDebug::KDBG1) << "If-Modified-Since header received:" << value;
    }
    const QDateTime reference = KHTMLCache::resolveTimeFromHeader(value);
    if (!reference.isValid()) {
        KLOG(HCACHE, KDebug::KWARNING) << "Invalid reference time in modified-since header";
        return HTTP_OK;
    }
    // Only the creation time is 32-bit: a client's date after 2106 (or
    // before 1970) is compared as it is, not wrapped.
    const qint64 referenceTime = reference.toSecsSinceEpoch();
    const unsigned stamp = KHTMLCache::instance()->lastModifiedTime(ruleNs, specificKey);
    if (stamp == 0) {
        KLOG(HCACHE, KDebug::KDBG1) << "Cache entry doesn't exist yet";
        return HTTP_OK;
    }
    const qint64 created = KHTMLCache::creationTimeOf(stored, expiryLessLifetime(stamp));
    if (!unmodified) {
        if (referenceTime >= created) {
            KLOG(HCACHE, KDebug::KDBG3)
                << "file hasn't been updated since the time specified in If-Modified-Since header";
            return HTTP_NOT_MODIFIED;
        }
        return HTTP_OK;
    }
    if (referenceTime <= created) {
        KLOG(HCACHE, KDebug::KDBG3)
            << "file has been updated since the time specified in If-Unmodified-Since header. returning 412";
        return HTTP_PRECONDITION_FAILED;
    }
    return HTTP_OK;
}

// The rules file's modification time (KFileUtils::modificationTime) when it
// last led to no reload: while it stays the same, the time compared as a
// date-time would again, and the check costs one stat.
qint64 rulesFileSeen = KFileUtils::NoFile;

void checkRulesFile()
{
    static QString encodedName;
    static QByteArray path;
    if (encodedName != rulesFileName) {
        encodedName = rulesFileName;
        path = QFile::encodeName(rulesFileName);
        rulesFileSeen = KFileUtils::NoFile;
    }
    const qint64 now = KFileUtils::modificationTime(path.constData());
    if (now != KFileUtils::NoFile && now == rulesFileSeen)
        return;
    const QDateTime modified = QFileInfo(rulesFileName).lastModified();
    if (rulesLastModified.isNull() || rulesLastModified < modified) {
        try {
            reloadConfiguration(false);
        } catch (const KException& e) {
            KLOG(HCACHE, KDebug::KERROR) << e.what();
        }
    }
    rulesFileSeen = !rulesLastModified.isNull() && !(rulesLastModified < modified) ? now : KFileUtils::NoFile;
}

void startBuffering()
{
    page_cache_set_output_handler(0);
    output_is_being_buffered = true;
}

void handleCacheableRequest(const QString& rulename, qint64 ruleId)
{
    KHTMLCache* cache = KHTMLCache::instance();
    PageCachePulse& pulse = PageCachePulse::instance();
    if (page_cache_globals.enable_pulse)
        pulse.addMatchRequestMessage(ruleId, rulename);
    output_is_being_buffered = false;
    const QByteArray split = splitByText();
    KLOG(HCACHE, KDebug::KDBG3) << "Split by key is" << split;
    // The key of the split-by text hashed last: the requests of a rule
    // mostly give the same text (the empty one without split-by conditions).
    static QByteArray hashedSplit;
    static QByteArray hashedKey;
    if (hashedKey.isEmpty() || split != hashedSplit) {
        hashedSplit = split;
        hashedKey = KMD5::hash(split);
    }
    specificKey = hashedKey;

    PageCacheStoredItem stored;
    cache->fetchEntry(ruleNs, specificKey, &stored);
    const http_status_t status = checkModifiedSinceHeaders(stored);
    // Only purge rules read the stored time: without any, a hit does not.
    const bool purgeRulesHeld = purgeRules && !purgeRules->isEmpty();
    const QDateTime plainStoredAt = purgeRulesHeld ? storedAt(stored) : QDateTime();

    bool usable = true;
    if (purgeRulesHeld
        && purgeRules->isUrlPurged(QString::fromUtf8(kovo_get_current_request_url()), currentRequestAppId,
                                   plainStoredAt)) {
        usable = false;
    } else if (status == HTTP_NOT_MODIFIED) {
        usable = isValid(stored);
        if (!usable)
            KLOG(HCACHE, KDebug::KDBG1) << "Cache entry is not valid";
        if (purgeRulesHeld && purgeRules->isCreationTimePurged(plainStoredAt, currentRequestAppId)) {
            KLOG(HCACHE, KDebug::KDBG1) << "Cache entry has a purge rule for creation time";
            usable = false;
        }
        if (cache->responseCodeShouldCache(int(stored.getStatusCode()), currentRequestAppId)) {
            if (usable) {
                if (!cache->responseHeadersShouldCache(stored.getResponseHeaders(), currentRequestAppId)) {
                    KLOG(HCACHE, KDebug::KDBG1) << "Cache entry can't be used because of response headers";
                    cache->clearSpecificKey(ruleNs, specificKey);
                    usable = false;
                }
            }
        } else {
            KLOG(HCACHE, KDebug::KDBG1) << "Cache entry can't be used because of status rule";
            cache->clearSpecificKey(ruleNs, specificKey);
            usable = false;
        }
    }
    use_compression = use_compression && page_cache_globals.compression_enable && cacheRule->compress();

    if (!usable || !cache->contains(ruleNs, specificKey, false)) {
        KLOG(HCACHE, KDebug::KDBG1) << "Cache entry NOT found for :" << requestUrl << "rule" << rulename
                                    << ", specific match key:" << specificKey << "buffering output from current request";
        startBuffering();
        addMissRecord();
        if (page_cache_globals.enable_pulse)
            pulse.addMiss(ruleId, rulename);
        return;
    }

    KLOG(HCACHE, KDebug::KDBG1) << "Cache entry found for url:" << requestUrl << ", rule name:" << rulename
                                << ", specific match key:" << specificKey;
    const int previous = page_cache_set_sapi_status(int(status));
    if (status == HTTP_OK) {
        // The copy served: the compressed one when it is used, else the
        // plain one fetched above.
        PageCacheStoredItem compressedItem;
        const PageCacheStoredItem* served = &stored;
        bool compressed = false;
        if (use_compression && clientAcceptsCompression()) {
            cache->fetchCompressedEntry(ruleNs, specificKey, &compressedItem);
            if (isValid(compressedItem)) {
                served = &compressedItem;
                KLOG(HCACHE, KDebug::KDBG3) << "using compressed output" << compressedItem.getBody() << "for :"
                                            << requestUrl;
                if (page_cache_globals.enable_pulse)
                    pulse.addHit(ruleId, rulename, QString::fromLatin1(specificKey));
                compressed = true;
            }
        }
        const PageCacheStoredItem& item = *served;
        if (!compressed) {
            if (!isValid(item)) {
                KLOG(HCACHE, KDebug::KDBG1) << "Cache entry is empty at NS" << ruleNs << "and key" << specificKey
                                            << ". Will be replaced with the output of this request.";
                addMissRecord();
                if (page_cache_globals.enable_pulse)
                    pulse.addMiss(ruleId, rulename);
                startBuffering();
                page_cache_set_sapi_status(previous);
                return;
            }
            addHitRecord();
            if (page_cache_globals.enable_pulse)
                pulse.addHit(ruleId, rulename, QString::fromLatin1(specificKey));
            KLOG(HCACHE, KDebug::KDBG3) << "using cached output for :" << requestUrl;
        }
        if (purgeRulesHeld && purgeRules->isCreationTimePurged(compressed ? storedAt(item) : plainStoredAt,
                                                                currentRequestAppId)) {
            KLOG(HCACHE, KDebug::KDBG1) << "Will not use cached output because of a purged creation time";
            cache->clearSpecificKey(ruleNs, specificKey);
            page_cache_set_sapi_status(previous);
            return;
        }
        if (!cache->responseCodeShouldCache(int(item.getStatusCode()), currentRequestAppId)) {
            KLOG(HCACHE, KDebug::KDBG1) << "Will not use cached output because of response code rule";
            cache->clearSpecificKey(ruleNs, specificKey);
            page_cache_set_sapi_status(previous);
            return;
        }
        if (!cache->responseHeadersShouldCache(item.getResponseHeaders(), currentRequestAppId)) {
            page_cache_set_sapi_status(previous);
            return;
        }
        output_is_being_buffered = false;
        // The page goes out with the status it was stored with (a cached
        // redirect or 404 that the response rules allow stays one).
        if (item.getStatusCode() != 0)
            page_cache_set_sapi_status(int(item.getStatusCode()));
        for (const QByteArray& header : item.getResponseHeaders())
            page_cache_sapi_add_header(header);
        if (page_cache_globals.enable_qa_info)
            page_cache_sapi_add_header(QByteArray("X-PageCache-Compression: ") + (compressed ? "1" : "0"));
        KLOG(HCACHE, KDebug::KDBG3) << "Writing php body from cache. Data size is" << item.bodySize();
        php_output_write(item.bodyData(), size_t(item.bodySize()));
        output_is_being_buffered = false;
    } else if (status == HTTP_NOT_MODIFIED && page_cache_globals.enable_pulse) {
        pulse.addHit(ruleId, rulename, QString::fromLatin1(specificKey));
    }

    if (wait_for_session_data) {
        // Left through the bailout by the session hook that called us, once
        // no object of this code is alive (the jump runs no destructors).
        KLOG(HCACHE, KDebug::KDBG3) << "Calling kovo_bailout";
        bailout_requested = true;
        return;
    }
    output_is_being_buffered = false;
    if (!compileHookInstalled) {
        orig_compile_file = kovo_compile_file;
        kovo_compile_file = html_bailout;
        compileHookInstalled = true;
    }
}

void page_cache_session_start()
{
    if (!cacheRule) {
        KLOG(HCACHE, KDebug::KDBG1) << "No cache rule found. continuing regular session handling";
        return;
    }
    KLOG(HCACHE, KDebug::KDBG1) << "Session has started for url" << requestUrl << "with matched rule:" << ruleKey;
    if (!session_init_ok || !wait_for_session_data)
        return;
    bool preSessionData = false;
    if (output_is_being_buffered) {
        KLOG(HCACHE, KDebug::KDBG3) << "Storing pre-session data before deciding whether to use cache";
        kval length;
        preSessionData = php_output_get_length(&length) == KOVO_SUCCESS && KV_LVAL(&length) > 0;
        php_output_end();
        output_is_being_buffered = false;
    }
    cacheable_request = cacheRule->passPostSession();
    KLOG(HCACHE, KDebug::KDBG1) << "session data resolved";
    if (cacheable_request) {
        handleCacheableRequest(cacheRule->getName().trimmed(), qint64(cacheRule->getId()));
        return;
    }
    KLOG(HCACHE, KDebug::KDBG1) << "URL:" << requestUrl << "is NOT cacheable";
    if (preSessionData) {
        KLOG(HCACHE, KDebug::KDBG1) << "Non cacheable request, returning pre-session data to buffer";
        output_is_being_buffered = false;
    }
}

bool sessionActive()
{
    return ps_globals_ptr && ps_globals_ptr->session_status == php_session_active;
}

int page_cache_session_startup(int type, int module_number)
{
    if (sessionActive()) {
        page_cache_session_start();
        if (bailout_requested) {
            bailout_requested = false;
            kovo_bailout();
        }
    }
    session_data_being_updated = true;
    const int result = orig_session_startup ? orig_session_startup(type, module_number) : KOVO_SUCCESS;
    session_data_being_updated = false;
    return result;
}

// The wrapped session function; true when a page was served and the script
// is to end.
bool runSessionFunction(kovo_execute_data* execute_data, kval* return_value)
{
    const bool before = sessionActive();
    const QByteArray name(execute_data->func->common.function_name->val);
    const kovo_if_handler_t saved = orig_session_handlers ? orig_session_handlers->value(name) : nullptr;
    if (!saved) {
        KLOG(HCACHE, KDebug::KDBG1) << "Cannot find saved handler for" << name;
        return false;
    }
    KLOG(HCACHE, KDebug::KDBG1) << "Session function wrapper called for" << name;
    session_data_being_updated = true;
    saved(execute_data, return_value);
    session_data_being_updated = false;
    if (!before && sessionActive())
        page_cache_session_start();
    const bool bailout = bailout_requested;
    bailout_requested = false;
    return bailout;
}

KIF_FUNCTION(session_function_wrapper)
{
    if (runSessionFunction(execute_data, return_value))
        kovo_bailout();
}

} // namespace

void releasePHPHooks()
{
    if (hooksInstalled) {
        sapi_module.header_handler = old_header_handler;
        old_header_handler = nullptr;
        hooksInstalled = false;
    }
    if (flushInstalled) {
        sapi_module.flush = old_flush;
        old_flush = nullptr;
        flushInstalled = false;
    }
    if (compileHookInstalled) {
        kovo_compile_file = orig_compile_file;
        orig_compile_file = nullptr;
        compileHookInstalled = false;
    }
}

bool set_session_handlers()
{
    session_init_ok = false;
    session_module = static_cast<kovo_module_entry*>(kovo_hash_str_find_ptr(&module_registry, "session", 7));
    if (!session_module) {
        KLOG(HCACHE, KDebug::KDBG1) << "Failed to init sessions";
        return false;
    }
    ps_globals_ptr = nullptr;
    for (const char* module : {"php4nts", "php5nts", "php4", "php5", "php6", "php7"}) {
        ps_globals_ptr = static_cast<php_ps_globals*>(kovo_get_symbol_from_parent_process("ps_globals", module));
        if (ps_globals_ptr)
            break;
    }
    if (!ps_globals_ptr) {
        KLOG(HCACHE, KDebug::KDBG1) << "Failed to find symbol ps_globals";
        KLOG(HCACHE, KDebug::KDBG1) << "Failed to init sessions";
        return false;
    }
    if (!orig_session_handlers)
        orig_session_handlers = new QHash<QByteArray, kovo_if_handler_t>();
    for (const char* name : {"session_start", "session_regenerate_id"}) {
        kovo_function* f = static_cast<kovo_function*>(kovo_hash_str_find_ptr(EG(function_table), name, strlen(name)));
        if (!f) {
            KLOG(HCACHE, KDebug::KDBG1) << "Cannot find handler for:" << name;
            return false;
        }
        // A second start-up in the process finds the wrapper already there.
        if (f->internal_function.handler != kif_session_function_wrapper)
            orig_session_handlers->insert(QByteArray(name), f->internal_function.handler);
        f->internal_function.handler = kif_session_function_wrapper;
    }
    if (session_module->request_startup_func != page_cache_session_startup) {
        orig_session_startup = session_module->request_startup_func;
        session_module->request_startup_func = page_cache_session_startup;
    }
    session_init_ok = true;
    return true;
}

void restore_session_handlers()
{
    if (!session_init_ok)
        return;
    // The wrapped functions keep the wrapper, which finds their saved
    // handlers in the table kept for the rest of the process.
    if (session_module && session_module->request_startup_func == page_cache_session_startup)
        session_module->request_startup_func = orig_session_startup;
    session_init_ok = false;
}

int km_activate_KovoPageCache(int, int)
{
    currentRequestAppId = 0;
    cuurentRequestResponseHeaders.clear();
    if (!module_enabled) {
        KLOG(HCACHE, KDebug::KDBG3) << "Cache is not active";
        return KOVO_SUCCESS;
    }
    if (!KReqbar::instance()->getRequest()._startTime.isNull()) {
        KLOG(HCACHE, KDebug::KDBG3) << "Cache is not active when Oxlen is active";
        return KOVO_SUCCESS;
    }
    checkRulesFile();
    // One lookup per request: the pulse, the response rules and the records share it.
    const int appId = kovo_get_app_id_for_current_url();
    PageCachePulse::instance().requestInit(appId);
    if (cleanLastRequest == 0) {
        KLOG(HCACHE, KDebug::KDBG1)
            << "Unclean request state detected. Page Cache will not be active for this request.";
        return KOVO_SUCCESS;
    }
    cleanLastRequest = 0;
    kovo_extension* debugger = kovo_get_extension("Kovo Debugger");
    if (debugger && debugger->author && strcmp(debugger->author, KOVO_EXTENSION_AUTHOR) == 0
        && debugger->resource_number != -1 && EG(reserved)[debugger->resource_number]) {
        KLOG(HCACHE, KDebug::KDBG3) << "Cache is not active since debug session is in progress";
        return KOVO_SUCCESS;
    }
    if (kovo_is_internal_request()) {
        KLOG(HCACHE, KDebug::KDBG3) << "Cache is not active since internal request is in progress";
        return KOVO_SUCCESS;
    }
    requestStatistics.clear();
    PG(modules_activated) = 1;
    currentResponseIsCompressed = false;
    currentResponseIsGzip = false;
    currentResponseLastModifiedSent = false;
    session_data_being_updated = false;

    const char* method = serverVariable("REQUEST_METHOD");
    if (!method || (qstricmp(method, "GET") != 0 && qstricmp(method, "HEAD") != 0)) {
        const char* uri = serverVariable("REQUEST_URI");
        if (method && uri)
            KLOG(HCACHE, KDebug::KDBG3) << QByteArray("Uncacheable request method - ") + method << uri;
        else
            KLOG(HCACHE, KDebug::KDBG3) << "Uncacheable request method";
        return KOVO_SUCCESS;
    }
    currentRequestAppId = appId;
    int hostBegin, hostEnd;
    requestUrl = requestUrlOf(&hostBegin, &hostEnd);
    KHTMLCache* cache = KHTMLCache::instance();
    cacheRule = cache->getOrderedMatchingRuleForUrl(requestUrl);
    if (!cacheRule) {
        const QByteArray withPort = withPortOf(requestUrl, hostBegin, hostEnd);
        if (withPort != requestUrl)
            cacheRule = cache->getOrderedMatchingRuleForUrl(withPort);
    }
    if (!cacheRule) {
        KLOG(HCACHE, KDebug::KDBG3) << requestUrl << "should not be cached";
        return KOVO_SUCCESS;
    }
    if (purgeRules)
        purgeRules->refresh();
    ruleKey = cacheRule->getUrl().toString();
    output_is_being_buffered = false;
    cacheable_request = false;
    need_structures_restore = true;
    use_compression = page_cache_globals.compression_enable;
    ruleNs = KHTMLCache::ruleNamespace(*cacheRule);
    wait_for_session_data = false;
    if (cacheRule->sessionDependentSplitBy())
        wait_for_session_data = true;
    else if (cacheRule->passPreSession())
        cacheable_request = true;
    else
        wait_for_session_data = cacheRule->sessionDependentCaching();

    releasePHPHooks();
    catchPHPHooks();
    if (wait_for_session_data) {
        KLOG(HCACHE, KDebug::KDBG1) << "waiting for session data before deciding whether to use cached data";
        page_cache_set_output_handler(PHP_OUTPUT_HANDLER_REMOVABLE);
        output_is_being_buffered = true;
        return KOVO_SUCCESS;
    }
    if (!cacheable_request)
        cacheable_request = cacheRule->passPostSession();
    if (!cacheable_request) {
        KLOG(HCACHE, KDebug::KDBG1) << "Request for :" << requestUrl << "is NOT cacheable";
        return KOVO_SUCCESS;
    }
    handleCacheableRequest(cacheRule->getName().trimmed(), qint64(cacheRule->getId()));
    return KOVO_SUCCESS;
}

int km_deactivate_KovoPageCache(int, int)
{
    if (output_is_being_buffered) {
        php_output_end();
        page_cache_globals.level = -1;
    }
    if (need_structures_restore) {
        wait_for_session_data = false;
        releasePHPHooks();
        headersForStoring.clear();
        need_structures_restore = false;
    }
    cleanLastRequest = 1;
    // Only records made while statistics were on are sent; with none, the
    // settings are not looked up again.
    if (!requestStatistics.isEmpty() && isStatsEnabled()) {
        for (const kovo_stats_record& record : requestStatistics)
            kovo_add_statistics(record);
    }
    requestStatistics.clear();
    if (page_cache_globals.enable_pulse)
        PageCachePulse::instance().flush();
    return KOVO_SUCCESS;
}
