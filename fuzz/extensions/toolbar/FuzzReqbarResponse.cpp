// The response as the toolbar's output path reads it: every header line the
// application sets goes through the module's header handler (Content-Type
// with its charset and the php_character_encoding directive, the disabling
// header, Content-Encoding, Content-Length, Set-Cookie with its expiry), then
// the page, in chunks, through the output handler that injects the bar in the
// page's codec. Whatever a chunk holds, the handler's output is the page's
// bytes with at most the two templates added. Fields (see FuzzFields): the
// php_character_encoding directive, header lines (one a line), the page's
// chunks (separated by 0x1f).
#include "FuzzFields.h"
#include "KReqbar.h"
#include "ReqbarOutput.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "StatmodState.h"
#include "kovo_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
enum Field
{
    Encoding,
    Headers,
    Page,
    FieldCount
};

const QString Header = QStringLiteral("<div id=\"reqbar-head\">\u00e9\u4e2d</div>");
const QString Footer = QStringLiteral("<div id=\"reqbar\">\u00fc</div>");
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovo_engine_startup();
    kovo_engine_register_core_ini();
    STATS_LOG = KDebug::DEVNULL;
    static char sapiName[] = "apache2handler";
    sapi_module.name = sapiName;
    std::atexit(kovo_engine_shutdown);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    kovo_request_activate();
    kovo_sapi_activate();
    KReqbar* store = KReqbar::instance();
    store->reset();
    store->setCollectionEnabled(true, false);
    store->setBarEnabled(true);
    statmod_request = statmod_request_t();
    statmod_request.reqbarHeader = Header.toUtf8();
    statmod_request.reqbarFooter = Footer.toUtf8();
    statistics_globals.reqbar_globals.collect_options = 0xFFFF;
    statistics_globals.reqbar_globals.php_character_encoding = QString::fromUtf8(f[Encoding].constData(), f[Encoding].size());

    const QDateTime now = QDateTime::fromSecsSinceEpoch(1797000000);
    for (const QByteArray& line : f[Headers].split('\n')) {
        QByteArray copy = line;
        sapi_header_struct header{copy.data(), size_t(copy.size())};
        reqbar_header_handler(&header, SAPI_HEADER_ADD, &SG(sapi_headers));
        QString name, value;
        bool expired = false;
        const QString text = QString::fromUtf8(line.constData(), line.size());
        if (reqbarParseSetCookie(text, now, name, value, expired) && (value.contains(QLatin1Char(';')) || name.size() > text.size()))
            std::abort();
    }

    QByteArray in, out;
    for (const QByteArray& chunk : f[Page].split('\x1f')) {
        QByteArray copy = chunk;
        char* handled = nullptr;
        size_t handledLength = 0;
        reqbarOutputHandler(copy.data(), size_t(copy.size()), &handled, &handledLength, 0);
        in += chunk;
        if (handled) {
            out += QByteArray(handled, int(handledLength));
            efree(handled);
        } else {
            out += chunk;
        }
    }
    out += store->_heldBackText;
    // Only the templates, in the page's codec, may have been added.
    const QByteArray header = reqbarTemplateBytes(Header.toUtf8()), footer = reqbarTemplateBytes(Footer.toUtf8());
    QByteArray rest = out;
    for (const QByteArray* added : {store->_headerInserted ? &header : nullptr, store->_footerInserted ? &footer : nullptr}) {
        if (!added)
            continue;
        const int at = rest.indexOf(*added);
        if (at < 0)
            std::abort();
        rest.remove(at, added->size());
    }
    if (rest != in)
        std::abort();
    store->reset();
    kovo_sapi_deactivate();
    kovo_request_deactivate_executor();
    kovo_free_request_resources();
    return 0;
}
