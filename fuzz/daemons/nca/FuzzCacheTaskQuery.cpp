// A cache task's extra data, written by the GUI and the PHP extensions, as
// the clean-cache helper receives it: whatever the text, every parameter
// reaches the helper's query percent-encoded, and decoding the query gives
// back exactly the names and values the task read.
#include "KException.h"
#include "NCACacheTaskHandler.h"
#include "NCAConfig.h"
#include "NCAUserWebServer.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
// Each byte must be unreserved or part of a "%" with two hex digits: "a%2Fb" passes, "a+b" and
// "a%2" do not. Empty text passes, so an empty value is accepted.
bool isEncoded(const QByteArray& text)
{
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            continue;
        // The length test comes first, so the two digits are read only where they exist; the casts
        // keep bytes above 127 from reaching isxdigit() as negative numbers.
        if (c != '%' || i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

void check(const NCAUserWebServer::Parameters& parameters)
{
    static const NCAConfig config(QStringLiteral("/nonexistent/etc/nca.ini"));
    const QString url = NCAUserWebServer(config).url(NCAUserWebServer::CleanCache, parameters);
    const int at = url.indexOf(QLatin1Char('?'));
    // Has to return here: splitting an empty query still gives one empty part, which would not
    // match zero parameters.
    if (parameters.isEmpty()) {
        if (at >= 0)
            std::abort();
        return;
    }
    const QList<QByteArray> pairs = url.mid(at + 1).toLatin1().split('&');
    if (pairs.size() != parameters.size())
        std::abort();
    for (int i = 0; i < pairs.size(); ++i) {
        // A raw "=" inside a value shows up as a third part: "k=a=b" fails, "k=a%3Db" passes.
        const QList<QByteArray> pair = pairs[i].split('=');
        if (pair.size() != 2 || !isEncoded(pair[0]) || !isEncoded(pair[1]))
            std::abort();
        // Compared by position, so the query must also keep the parameters' order and duplicates.
        if (QByteArray::fromPercentEncoding(pair[0]) != parameters[i].first ||
            QByteArray::fromPercentEncoding(pair[1]) != parameters[i].second)
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray extraData(reinterpret_cast<const char*>(data), int(size));
    NCAUserWebServer::Parameters parameters;
    const QString cache = NCACacheTaskHandler::clearCacheParameters(24, extraData, parameters);
    if (cache.isEmpty())
        std::abort();
    check(parameters);
    // Only this reader may refuse the text with KException; one thrown by clearCacheParameters()
    // above is not caught. A mismatch found by check() aborts, which the catch cannot hide.
    try {
        check(NCACacheTaskHandler::dataCacheKeyParameters(extraData));
    } catch (const KException&) {
    }
    return 0;
}
