// Response capture of the page cache: the output handler "HTML Cache" that
// stores the page when its buffer closes, the SAPI header hook that records
// the response's header lines, and the switch that drops caching.

#include "KCacheRule.h"
#include "KHTMLCache.h"
#include "PageCachePulse.h"
#include "PageCacheState.h"
#include "kovo_request.h"

#include <QtCore/QLocale>

#include <cstring>

namespace {

bool startsWith(const char* text, const char* prefix)
{
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool startsWithNoCase(const char* text, const char* prefix)
{
    return text && qstrnicmp(text, prefix, uint(strlen(prefix))) == 0;
}

// "tidy.clean_output" rewrites the body after this handler: no gzip copy then.
bool tidyCleansOutput()
{
    kval* value = kovo_get_ini_entry_str("tidy.clean_output", sizeof("tidy.clean_output") - 1);
    if (!value || !KV_IS_STRING(value))
        return false;
    const QByteArray text(KV_STRVAL(value), int(KV_STRLEN(value)));
    return text == "1" || text.toLower() == "on";
}

void storePage(const char* output, size_t output_len)
{
    KHTMLCache* cache = KHTMLCache::instance();
    if (currentResponseLastModifiedSent) {
        KLOG(HCACHE, KDebug::KDBG1) << "Not generating Last-Modified header - already sent";
    } else {
        static QDateTime last_modified;
        last_modified = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        page_cache_sapi_add_header("Last-Modified: "
                                   + QLocale(QLocale::English)
                                         .toString(last_modified, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                         .toLatin1());
    }
    const bool compress = use_compression && output_len > 1024 && !tidyCleansOutput();
    const bool ok = cache->storeEntry(ruleNs, specificKey, QByteArray(kovo_get_current_request_url()), output,
                                      unsigned(output_len), quint32(SG(sapi_headers).http_response_code),
                                      headersForStoring, cacheRule->getLifetime(), compress,
                                      currentResponseIsCompressed);
    if (!ok) {
        KLOG(HCACHE, KDebug::KERROR) << "Storing entry failed";
        return;
    }
    if (page_cache_globals.enable_pulse)
        PageCachePulse::instance().addTimeSaved(qint64(cacheRule->getId()), cacheRule->getName(),
                                                QString::fromLatin1(specificKey));
    if (currentResponseIsCompressed)
        KLOG(HCACHE, KDebug::KDBG3) << "Stored compressed entry with size" << qint64(output_len);
    else
        KLOG(HCACHE, KDebug::KDBG3) << "Stored entry" << QByteArray(output, int(output_len));
}

void storeToCache(char* output, size_t output_len, char** handled_output, size_t* handled_output_len, int)
{
    KLOG(HCACHE, KDebug::KDBG3) << "storeToCache handler called with output size of" << qint64(output_len);
    *handled_output = nullptr;
    *handled_output_len = output_len;
    if (!output_is_being_buffered || !cacheable_request || !cacheRule) {
        KLOG(HCACHE, KDebug::KDBG3) << "Current request is not cached";
        output_is_being_buffered = false;
        return;
    }
    KHTMLCache* cache = KHTMLCache::instance();
    // The buffer is closing already: dropping caching must not end it again.
    if (!cache->responseHeadersShouldCache(cuurentRequestResponseHeaders, currentRequestAppId)) {
        output_is_being_buffered = false;
        disableCachingForCurrentRequest();
        return;
    }
    KLOG(HCACHE, KDebug::KDBG3) << "Current request status is" << EG(exit_status);
    if (!cache->responseCodeShouldCache(SG(sapi_headers).http_response_code, currentRequestAppId)) {
        output_is_being_buffered = false;
        disableCachingForCurrentRequest();
        return;
    }
    if (EG(exit_status) == 255)
        KLOG(HCACHE, KDebug::KDBG1) << "A PHP error has occurred during the request. Output will not be cached.";
    else if (currentResponseIsCompressed && !currentResponseIsGzip)
        KLOG(HCACHE, KDebug::KDBG1) << "Unsupported compression format of response. Output will not be cached.";
    else if (output_len == 0)
        KLOG(HCACHE, KDebug::KDBG1) << "Empty output to store. Output will not be cached.";
    else
        storePage(output, output_len);
    output_is_being_buffered = false;
}

} // namespace

void page_cache_set_output_handler(int flags)
{
    static const char name[] = "HTML Cache";
    if (php_output_start_internal(name, sizeof(name) - 1, storeToCache, 0, flags) == KOVO_SUCCESS)
        php_output_handler_hook(PHP_OUTPUT_HANDLER_HOOK_GET_LEVEL, &page_cache_globals.level);
}

int page_cache_header_handler(sapi_header_struct* header, sapi_header_op_enum op, sapi_headers_struct* headers)
{
    if (output_is_being_buffered && header && header->header) {
        const char* line = header->header;
        cuurentRequestResponseHeaders.push_back(QByteArray(line));
        if (startsWith(line, "Content-Encoding:")) {
            currentResponseIsCompressed = true;
            currentResponseIsGzip = startsWith(line, "Content-Encoding: gzip");
            if (currentResponseIsGzip)
                KLOG(HCACHE, KDebug::KDBG2) << "Current response is gzip compressed";
            else
                KLOG(HCACHE, KDebug::KDBG2) << "Current response compression header:" << line;
        }
        if (startsWith(line, "Last-Modified:"))
            currentResponseLastModifiedSent = true;
        // A cookie belongs to the visitor it was sent to: a stored page that
        // carried it would hand one visitor's session or login to the next.
        if (startsWithNoCase(line, "Set-Cookie:")) {
            KLOG(HCACHE, KDebug::KDBG2) << "Ignoring header for storing:" << line;
        } else {
            KLOG(HCACHE, KDebug::KDBG2) << "Buffering header for storing:" << line;
            headersForStoring.push_back(QByteArray(line));
        }
    }
    if (old_header_handler)
        return old_header_handler(header, op, headers);
    return SAPI_HEADER_ADD;
}

void disableCachingForCurrentRequest()
{
    KLOG(HCACHE, KDebug::KDBG3) << "Disabling caching for current script";
    cacheable_request = false;
    if (output_is_being_buffered && php_output_get_level() - 1 == page_cache_globals.level) {
        php_output_end();
        sapi_flush();
    }
    output_is_being_buffered = false;
}
