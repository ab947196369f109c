// The page-cache rules file as a worker reads it (written by nca from rows
// the management GUI stores): parse it whole, then evaluate what it made
// (no superglobal evaluator is registered, so every value reads empty).
#include "KConditionParser.h"
#include "KException.h"
#include "PageCacheCompression.h"

#include <QtCore/QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setPageCacheLogStream(KDebug::DEVNULL), true);
    (void)quiet;
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    KConditionParser parser(&buffer);
    try {
        parser.parse();
    } catch (const KException&) {
        // What was read before the error stays in the tables.
    }
    for (const KCacheRule& rule : parser.getCacheRules()) {
        rule.passPreSession();
        rule.passPostSession();
        rule.splitByString();
        rule.getUrl().toString();
    }
    for (const PageCacheResponseRule& rule : parser.getResponseRules()) {
        rule.responseCodeShouldCache(200);
        rule.responseHeadersShouldCache({"Set-Cookie: a=b", "Cache-Control: private"}, KDebug::DEVNULL);
    }
    parser.getCachingBlacklist();
    return 0;
}
