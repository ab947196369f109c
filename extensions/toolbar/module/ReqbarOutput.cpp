#include "ReqbarOutput.h"

#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "ReqbarHtmlScanner.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "StatmodNeighbourSteps.h"
#include "StatmodState.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QLocale>
#include <QtCore/QTextCodec>

namespace {

bool reportedError = false;

// Header names compare as ASCII, whatever case: the line is looked at as
// bytes, and made text only for the headers the bar reads.
bool startsWithNoCase(const QByteArray& line, const char* prefix)
{
    const int size = int(qstrlen(prefix));
    return line.size() >= size && qstrnicmp(line.constData(), size, prefix, size) == 0;
}

QTextCodec* latin1()
{
    static QTextCodec* codec = QTextCodec::codecForName("ISO 8859-1");
    return codec;
}

/// Clears the flag however the handler is left.
class OutputHandlerScope
{
public:
    OutputHandlerScope() { statmod_request.inOutputHandler = true; }
    ~OutputHandlerScope() { statmod_request.inOutputHandler = false; }
};

void replaceWith(const QByteArray& bytes, char** handled, size_t* handledLength)
{
    char* copy = static_cast<char*>(emalloc(size_t(bytes.size()) + 1));
    memcpy(copy, bytes.constData(), size_t(bytes.size()));
    *handled = copy;
    *handledLength = size_t(bytes.size());
}

void onContentType(const QString& h)
{
    statmod_request_t& r = statmod_request;
    const QString& directive = statistics_globals.reqbar_globals.php_character_encoding;
    QTextCodec* codec = nullptr;
    if (!directive.isEmpty() && directive != QLatin1String("Auto")) {
        codec = QTextCodec::codecForName(directive.toLatin1());
        if (codec) {
            reportedError = false;
        } else if (!reportedError) {
            KLOG(STATS_LOG, KDebug::KERROR) << "Cannot resolve encoding from php_character_encoding directive -"
                                            << directive;
            reportedError = true;
        }
    } else {
        const int at = h.indexOf(QLatin1String("charset="));
        if (at > 0) {
            int end = h.indexOf(QLatin1Char(';'), at + 8);
            if (end < 0)
                end = h.size();
            const QString charset = h.mid(at + 8, end - at - 8).trimmed();
            r.requestCharset = charset.toLatin1();
            codec = QTextCodec::codecForName(r.requestCharset);
            if (!codec)
                KLOG(STATS_LOG, KDebug::KDBG2) << "Could not find a text codec for" << charset;
        }
    }
    r.requestTextCodec = codec ? codec : latin1();
    KLOG(STATS_LOG, KDebug::KDBG3) << "Using text codec" << r.requestTextCodec->name();

    const char* sapiName = sapi_module.name ? sapi_module.name : "";
    if (h.contains(QLatin1String("text/html"), Qt::CaseInsensitive) || strcmp(sapiName, "cli-server") == 0) {
        KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: output is html";
        r.isHtmlOutput = true;
    } else {
        KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: output header is not html. Is" << h;
        r.isHtmlOutput = false;
        KReqbarConfigHelper::disableReqbar(false, true, QStringLiteral("Content-Type is %1").arg(h.mid(14)), STATS_LOG);
    }
}

/// Gives up the toolbar for a page held back so far: what was held back goes
/// out with `chunk`. Content-Length was not touched while it was held back.
QByteArray releaseHeldBack(KReqbar* store, const QByteArray& chunk)
{
    QByteArray out;
    out.swap(store->_heldBackText);
    out += chunk;
    return out;
}

} // namespace

bool reqbarSetCodec(const QByteArray& name)
{
    QTextCodec* codec = QTextCodec::codecForName(name);
    if (!codec)
        return false;
    statmod_request.requestTextCodec = codec;
    return true;
}

namespace {

bool isAscii(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    quint64 high = 0;
    for (; end - p >= 8; p += 8) {
        quint64 word;
        memcpy(&word, p, 8);
        high |= word;
    }
    for (; p < end; ++p)
        high |= quint64(quint8(*p));
    return (high & 0x8080808080808080ull) == 0;
}

} // namespace

QByteArray reqbarTemplateBytes(const QByteArray& utf8)
{
    QTextCodec* codec = statmod_request.requestTextCodec ? statmod_request.requestTextCodec : latin1();
    // The two usual page charsets: UTF-8 is the template itself, and so is
    // Latin-1 for ASCII text; other text converts as QString does it ("?"
    // for what Latin-1 cannot hold, as the codec).
    switch (codec->mibEnum()) {
    case 4:
        return isAscii(utf8) ? utf8 : QString::fromUtf8(utf8).toLatin1();
    case 106:
        return utf8;
    default:
        return codec->fromUnicode(QString::fromUtf8(utf8));
    }
}

void reqbarSetContentLength(qint64 length)
{
    if (SG(headers_sent))
        return;
    QByteArray line = "Content-Length: " + QByteArray::number(length);
    statmod_request.settingOwnContentLength = true;
    sapi_add_header_ex(line.data(), size_t(line.size()), 1, 1);
    statmod_request.settingOwnContentLength = false;
}

bool reqbarParseSetCookie(const QString& line, const QDateTime& now, QString& name, QString& value, bool& expired)
{
    const int eq = line.indexOf(QLatin1Char('='), 12);
    if (eq <= 0)
        return false;
    name = line.mid(11, eq - 11).trimmed();
    expired = false;
    const int semicolon = line.indexOf(QLatin1Char(';'), eq + 1);
    if (semicolon < 0) {
        value = line.mid(eq + 1).trimmed();
        return true;
    }
    value = line.mid(eq + 1, semicolon - eq - 1).trimmed();
    const int at = line.indexOf(QLatin1String("expires="), semicolon);
    if (at < 0)
        return true;
    int end = line.indexOf(QLatin1Char(';'), at + 8);
    if (end < 0)
        end = line.size();
    const QString text = line.mid(at + 8, end - at - 8);
    const QLocale english(QLocale::English, QLocale::system().country());
    const QDateTime date = english.toDateTime(text, QStringLiteral("ddd', 'dd'-'MMM'-'yyyy' 'hh:mm:ss' GMT'"));
    if (date.isValid()) {
        expired = date < now;
    } else {
        const qint64 seconds = text.toLongLong();
        expired = seconds <= now.toSecsSinceEpoch();
    }
    return true;
}

bool tryInsertReqbarFooter(QByteArray& page, bool mayFollowBodyStart)
{
    const int at = ReqbarHtmlScanner::footerPoint(page, mayFollowBodyStart);
    if (at < 0)
        return false;
    page.insert(at, reqbarTemplateBytes(statmod_request.reqbarFooter));
    return true;
}

int reqbar_header_handler(sapi_header_struct* header, sapi_header_op_enum op, sapi_headers_struct* headers)
{
    KReqbar* store = KReqbar::instance();
    statmod_request_t& r = statmod_request;
    const bool examined = (op == SAPI_HEADER_REPLACE || op == SAPI_HEADER_ADD) && header && header->header
        && !r.settingOwnContentLength;
    // The bar's tests run whenever the bar is on, a request that only injects included.
    if (examined && (store->isCollectionEnabled() || store->_barEnabled)) {
        // What only the database keeps is not taken for a read-only store.
        const bool kept = store->isCollectionEnabled() && store->keepsRequests();
        if (kept) {
            store->_responseHeaders.append(header->header, int(header->header_len));
            store->_responseHeaders.append("\r\n");
        }
        const QByteArray line = QByteArray::fromRawData(header->header, int(header->header_len));
        auto h = [&line] { return QString::fromUtf8(line); };
        if (store->_barEnabled) {
            if (startsWithNoCase(line, "Content-Type:")) {
                onContentType(h());
            } else if (startsWithNoCase(line, "Kovo-Reqbar-Disable: 1")) {
                KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: disabled by Kovo-Reqbar-Disable header";
                KReqbarConfigHelper::disableReqbar(true, true, QStringLiteral("'Kovo-Reqbar-Disable: 1' header"),
                                                   STATS_LOG);
            } else if (startsWithNoCase(line, "Content-Encoding:")) {
                const QString encoding = h().mid(18).trimmed();
                KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: content encoding" << encoding;
                if (encoding.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
                    KReqbarConfigHelper::disableReqbar(false, true,
                                                       QStringLiteral("Does not support %1 encoding").arg(encoding),
                                                       STATS_LOG);
            } else if (startsWithNoCase(line, "Content-Length:")) {
                const QStringList parts = h().split(QLatin1Char(':'));
                if (parts.size() == 2)
                    r.requestContentLength = parts[1].trimmed().toInt();
            }
        }
        QString name, value;
        bool expired = false;
        if (kept && line.startsWith("Set-Cookie:") && KReqbarConfigHelper::getCollectOptions() != 0
            && reqbarParseSetCookie(h(), QDateTime::currentDateTime(), name, value, expired))
            StatmodNeighbourSteps::eventsCookieChanged(name, value, expired);
    }
    return old_sapi.header_handler ? old_sapi.header_handler(header, op, headers) : SAPI_HEADER_ADD_FLAG;
}

int reqbar_send_headers(sapi_headers_struct* headers)
{
    return old_sapi.send_headers ? old_sapi.send_headers(headers) : SAPI_HEADER_DO_SEND;
}

size_t oxlen_cli_write(const char* str, size_t length)
{
    if ((KReqbarConfigHelper::getCollectOptions() & COLLECT_RAW_OUTPUT) && KReqbar::instance()->keepsRequests())
        KReqbar::instance()->_rawOutput.append(str, int(length));
    if (orig_ub_write)
        orig_ub_write(str, length);
    return length;
}

void reqbarOutputHandler(char* output, size_t length, char** handled, size_t* handledLength, int /*mode*/)
{
    OutputHandlerScope scope;
    KReqbar* store = KReqbar::instance();
    statmod_request_t& r = statmod_request;
    const QByteArray chunk = QByteArray::fromRawData(output, int(length));

    if (store->_actionRequest) {
        replaceWith(store->_actionFunctionOutput, handled, handledLength);
        store->_actionFunctionOutput.clear();
        return;
    }
    if ((KReqbarConfigHelper::getCollectOptions() & COLLECT_RAW_OUTPUT) && store->keepsRequests())
        store->_rawOutput.append(chunk);
    else
        KLOG(STATS_LOG, KDebug::KDBG2) << "Will not collect raw output";

    if (!r.isHtmlOutput || !store->_barEnabled) {
        KLOG(STATS_LOG, KDebug::KDBG3)
            << (r.isHtmlOutput ? "reqbarOutputHandler will not do anything since the bar is disabled."
                               : "reqbarOutputHandler will not do anything since this is not an html output.")
            << kovo_get_current_request_url();
        // A page held back before the bar went off is not lost.
        if (!store->_heldBackText.isEmpty())
            replaceWith(releaseHeldBack(store, chunk), handled, handledLength);
        return;
    }
    if (inErrorCallback && !PG(display_errors))
        return;

    if (store->_headerInserted) {
        if (store->_footerInserted)
            return;
        // Copied only when the footer goes in.
        QByteArray page = QByteArray::fromRawData(output, int(length));
        if (tryInsertReqbarFooter(page, false)) {
            store->_footerInserted = true;
            replaceWith(page, handled, handledLength);
        }
        return;
    }

    // Nothing held back yet: the chunk is scanned where it lies, and copied
    // only when it must wait for its insertion point.
    const bool held = !store->_heldBackText.isEmpty();
    if (held)
        store->_heldBackText.append(chunk);
    const QByteArray& text = held ? store->_heldBackText : chunk;
    const int point = ReqbarHtmlScanner::headerPoint(text);
    if (point < 0) {
        if (!held)
            store->_heldBackText = QByteArray(output, int(length));
        if (store->_heldBackText.size() > ReqbarMaxHeldBackBytes) {
            KReqbarConfigHelper::disableReqbar(
                false, true, QStringLiteral("No insertion point in the first %1 bytes").arg(ReqbarMaxHeldBackBytes),
                STATS_LOG);
            replaceWith(releaseHeldBack(store, QByteArray()), handled, handledLength);
            return;
        }
        replaceWith(QByteArray(), handled, handledLength);
        return;
    }
    const QByteArray header = reqbarTemplateBytes(r.reqbarHeader);
    const QByteArray footer = reqbarTemplateBytes(r.reqbarFooter);
    // The page is put together once, in the engine's buffer it goes out in,
    // with room for the footer: the footer's place is looked for in the page
    // with its header, as the browser gets it.
    const int pageSize = text.size() + header.size();
    char* out = static_cast<char*>(emalloc(size_t(pageSize + footer.size()) + 1));
    memcpy(out, text.constData(), size_t(point));
    memcpy(out + point, header.constData(), size_t(header.size()));
    memcpy(out + point + header.size(), text.constData() + point, size_t(text.size() - point));
    store->_heldBackText.clear();
    store->_headerInserted = true;
    const int footerAt = ReqbarHtmlScanner::footerPoint(QByteArray::fromRawData(out, pageSize), false);
    int size = pageSize;
    if (footerAt >= 0) {
        memmove(out + footerAt + footer.size(), out + footerAt, size_t(pageSize - footerAt));
        memcpy(out + footerAt, footer.constData(), size_t(footer.size()));
        size += footer.size();
        store->_footerInserted = true;
    }
    // The footer not yet in the page is owed: request end writes it.
    if (r.requestContentLength > 0) {
        reqbarSetContentLength(qint64(r.requestContentLength) + header.size() + footer.size());
        r.contentLengthPromised = !SG(headers_sent);
    }
    *handled = out;
    *handledLength = size_t(size);
}
