#include "StatmodRequest.h"

#include "KApmReporter.h"
#include "KEventHooks.h"
#include "KException.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "KovoServerInfo.h"
#include "OxlenAccessManager.h"
#include "ReqbarHtmlScanner.h"
#include "ReqbarOutput.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "StatmodNeighbourSteps.h"
#include "StatmodState.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"
#include "kovo_runtime.h"
#include "kovo_session.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextCodec>

#include <array>
#include <cstdio>

#include <pthread.h>
#include <unistd.h>

namespace {

typedef StatmodNeighbourSteps Steps;

// The worker's process id, asked of the system once per process: a forked
// worker forgets its parent's in the child's fork handler.
pid_t g_workerPid = 0;

void forgetWorkerPid()
{
    g_workerPid = 0;
}

pid_t workerPid()
{
    static const int forkHandler = pthread_atfork(nullptr, nullptr, forgetWorkerPid);
    (void)forkHandler;
    if (g_workerPid == 0)
        g_workerPid = getpid();
    return g_workerPid;
}

bool isBuiltinServer()
{
    return StatmodRequest::kovo_is_builtin_http_server();
}

/// A SAPI environment value; null when absent or when the SAPI has no lookup.
const char* sapiEnv(const char* name)
{
    if (!sapi_module.getenv)
        return nullptr;
    return sapi_getenv(const_cast<char*>(name), strlen(name));
}

kovo_hash_table* serverVariables()
{
    kovo_ping_auto_global("_SERVER", 7);
    kval* server = kovo_hash_str_find(&EG(symbol_table), "_SERVER", 7);
    if (!server)
        return nullptr;
    KVAL_DEREF(server);
    return KV_IS_ARRAY(server) ? KV_ARR(server) : nullptr;
}

void addHeader(const QByteArray& line)
{
    sapi_header_line header = {line.constData(), size_t(line.size()), 0};
    sapi_header_op(SAPI_HEADER_REPLACE, &header);
}

void disable(bool collection, bool bar, const char* reason)
{
    KReqbarConfigHelper::disableReqbar(collection, bar, QString::fromUtf8(reason), STATS_LOG);
}

/// A request variable through the support library (query, cookie, body).
bool requestVariable(const char* name, QByteArray& value)
{
    char* found = kovo_get_env_variable(name, int(strlen(name)), 1);
    if (!found)
        return false;
    value = QByteArray(found);
    efree(found);
    return true;
}

/// A page template (UTF-8) with its placeholders "$(KOVOSERVER_UI)",
/// "$(REQBAR_PAGE_ID)" and "$(REQBAR_ACCESS_TOKEN)" filled in: the template
/// is cut at its placeholders once and filled in one pass per request,
/// again cut only when the store gives another template. The placeholders
/// are ASCII, so they are found in the bytes as in the decoded text.
class TemplateFill
{
public:
    enum Placeholder { Ui, PageId, Token, Text };

    QByteArray fill(const QByteArray& templateBytes, const std::array<QByteArray, 3>& values)
    {
        if (!_cut || templateBytes != _template)
            cut(templateBytes);
        int size = 0;
        for (const Piece& piece : qAsConst(_pieces))
            size += piece.placeholder == Text ? piece.text.size() : values[piece.placeholder].size();
        QByteArray out;
        out.reserve(size);
        for (const Piece& piece : qAsConst(_pieces))
            out += piece.placeholder == Text ? piece.text : values[piece.placeholder];
        return out;
    }

private:
    struct Piece {
        Placeholder placeholder;
        QByteArray text;
    };

    void cut(const QByteArray& templateBytes)
    {
        static const char* const names[] = {"$(KOVOSERVER_UI)", "$(REQBAR_PAGE_ID)", "$(REQBAR_ACCESS_TOKEN)"};
        _template = templateBytes;
        _pieces.clear();
        // Text that is no UTF-8 comes out as the decoded text would.
        const QByteArray text = QString::fromUtf8(templateBytes).toUtf8();
        int at = 0;
        while (at < text.size()) {
            int next = -1, which = -1;
            for (int i = 0; i < 3; ++i) {
                const int found = text.indexOf(names[i], at);
                if (found >= 0 && (next < 0 || found < next)) {
                    next = found;
                    which = i;
                }
            }
            if (next < 0) {
                _pieces.append(Piece{Text, text.mid(at)});
                break;
            }
            if (next > at)
                _pieces.append(Piece{Text, text.mid(at, next - at)});
            _pieces.append(Piece{Placeholder(which), QByteArray()});
            at = next + int(strlen(names[which]));
        }
        _cut = true;
    }

    QByteArray _template;
    QVector<Piece> _pieces;
    bool _cut = false;
};

/// The text as HTML text; the same string when it holds nothing to escape.
QString htmlText(const QString& text)
{
    for (const QChar c : text)
        if (c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('&') || c == QLatin1Char('"'))
            return text.toHtmlEscaped();
    return text;
}

/// The request's page templates, their placeholders filled.
void buildTemplates(KReqbar* store, const QString& pageId, const QString& token)
{
    const KovoServerInfo& info = statmodServerInfo();
    QString ui;
    if (KovoServerInfo::IsRunningOnAzure()) {
        const QString host = QString::fromLocal8Bit(qgetenv("WEBSITE_HOSTNAME"));
        const int dot = host.indexOf(QLatin1Char('.'));
        if (dot >= 0) {
            QString scm = host;
            scm.insert(dot, QLatin1String(".scm"));
            ui = QStringLiteral("https://%1/KovoServer").arg(scm);
        } else {
            ui = StatmodRequest::getKovoServerUiUrl(KovoServerInfo(QString(), QString()));
        }
    } else {
        ui = StatmodRequest::getKovoServerUiUrl(info);
    }
    KLOG(STATS_LOG, KDebug::KDBG3) << "ksuiUrl=" << ui;
    statmod_request_t& r = statmod_request;
    // The page gets the values as HTML text: an attribute cannot be left.
    // The address mostly stays what it was: escaped and encoded once for it.
    static QString lastUi;
    static QByteArray uiText;
    if (uiText.isEmpty() || ui != lastUi) {
        lastUi = ui;
        uiText = htmlText(ui).toUtf8();
    }
    const QByteArray page = htmlText(pageId).toUtf8();
    static TemplateFill footer, header;
    r.reqbarFooter = footer.fill(store->getFooterTemplate(), {uiText, page, htmlText(token).toUtf8()});
    r.reqbarHeader = header.fill(store->getHeaderTemplate(), {QByteArray(), page, QByteArray()});
}

/// The application gets no compressed page while the bar is on; the bar
/// goes off for a client that does not take HTML. The request's headers are
/// read through the SAPI, which holds the ones $_SERVER is made of: $_SERVER
/// is built (the page's first use builds it otherwise) only when its
/// encoding must change, or when the SAPI offers no lookup.
void adjustRequestForTheBar(KReqbar* store)
{
    const bool throughSapi = sapi_module.getenv != nullptr;
    const char* encoding = throughSapi ? sapiEnv("HTTP_ACCEPT_ENCODING") : nullptr;
    kovo_hash_table* server = nullptr;
    if (!throughSapi || (encoding && (strstr(encoding, "gzip") || strstr(encoding, "deflate")))) {
        server = serverVariables();
        if (!server)
            return;
        kval* value = kovo_hash_str_find(server, "HTTP_ACCEPT_ENCODING", 20);
        if (value) {
            KVAL_DEREF(value);
            if (KV_IS_STRING(value)) {
                static const QRegularExpression compressed(QStringLiteral(".?(gzip|deflate).?"));
                const QByteArray plain = QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value)))
                                             .remove(compressed)
                                             .toUtf8();
                kval replacement;
                KVAL_STRINGL(&replacement, plain.constData(), size_t(plain.size()));
                kovo_hash_str_update(server, "HTTP_ACCEPT_ENCODING", 20, &replacement);
            }
        }
    }
    if (!statistics_globals.reqbar_globals.verify_accept_text_html || isBuiltinServer())
        return;
    QByteArray accept;
    if (throughSapi) {
        if (const char* value = sapiEnv("HTTP_ACCEPT"))
            accept = QByteArray::fromRawData(value, int(strlen(value)));
    } else {
        kval* value = kovo_hash_str_find(server, "HTTP_ACCEPT", 11);
        if (value) {
            KVAL_DEREF(value);
            if (KV_IS_STRING(value))
                accept = QByteArray::fromRawData(KV_STRVAL(value), int(KV_STRLEN(value)));
        }
    }
    if (accept.isEmpty())
        return;
    // The three marks are ASCII and no other character folds to their
    // letters: looked for in the bytes, they match as in the decoded text.
    const bool html = accept.contains("*/*") || accept.contains("text/*")
        || ReqbarHtmlScanner::indexOfNoCase(accept, "text/html") >= 0;
    if (!html && store->_barEnabled)
        disable(false, true, "Client does not accept text/html");
}

void startOutputCapture()
{
    if (s_isCommandLineRequest) {
        if (!orig_ub_write) {
            orig_ub_write = sapi_module.ub_write;
            sapi_module.ub_write = oxlen_cli_write;
        }
        return;
    }
    static const char name[] = "Oxlen OB";
    if (php_output_start_internal(name, sizeof name - 1, reqbarOutputHandler, 0, PHP_OUTPUT_HANDLER_STDFLAGS)
        == KOVO_SUCCESS)
        statmod_request.reqbar_ob_level = php_output_get_level();
}

bool urlScopeRuns()
{
    return statistics_globals.apm_globals.enable && statistics_globals.enable_apps_plugins;
}

void writeThroughSapi(const QByteArray& bytes)
{
    if (old_sapi.ub_write && !bytes.isEmpty())
        old_sapi.ub_write(bytes.constData(), size_t(bytes.size()));
}

} // namespace

bool StatmodRequest::kovo_is_builtin_http_server()
{
    return sapi_module.name && strcmp(sapi_module.name, "cli-server") == 0;
}

QByteArray StatmodRequest::readServerVariable(kovo_hash_table* server, const QByteArray& name)
{
    if (!server)
        return QByteArray();
    kval* value = kovo_hash_str_find(server, name.constData(), size_t(name.size()));
    if (!value)
        return QByteArray();
    KVAL_DEREF(value);
    if (!KV_IS_STRING(value))
        return QByteArray();
    return QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value))).toLocal8Bit();
}

QByteArray StatmodRequest::getScriptName()
{
    const QByteArray script = readServerVariable(serverVariables(), "SCRIPT_FILENAME");
    if (!script.isEmpty())
        return script;
    if (s_isCommandLineRequest && SG(request_info).path_translated)
        return QByteArray(SG(request_info).path_translated);
    return QByteArray();
}

QString StatmodRequest::kovo_get_builtin_http_server_request_header(const char* name)
{
    kval headers;
    if (!reqbarCallPhpFunction("apache_request_headers", 0, nullptr, KOVO_IS_ARRAY, &headers))
        return QString();
    QString value(QLatin1String(""));
    kval* entry = kovo_hash_str_find(KV_ARR(&headers), name, strlen(name));
    if (entry) {
        KVAL_DEREF(entry);
        if (KV_IS_STRING(entry))
            value = QString::fromUtf8(KV_STRVAL(entry), int(KV_STRLEN(entry)));
    }
    kovo_val_release(&headers);
    return value;
}

namespace {

/// The decimal digits of `n` written backwards from `end`; the first digit's place.
char* decimalBefore(char* end, unsigned long long n)
{
    do {
        *--end = char('0' + n % 10);
        n /= 10;
    } while (n);
    return end;
}

/// The same for a signed number, its minus sign included.
char* signedDecimalBefore(char* end, long long n)
{
    if (n >= 0)
        return decimalBefore(end, static_cast<unsigned long long>(n));
    char* first = decimalBefore(end, 0ull - static_cast<unsigned long long>(n));
    *--first = '-';
    return first;
}

/// "scheme" "host" ":" "port" "/KovoServer", built in one string.
QString uiAddress(QLatin1String scheme, const QString& host, int port)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = signedDecimalBefore(end, port);
    static const QLatin1String tail("/KovoServer");
    QString out;
    out.reserve(scheme.size() + host.size() + 1 + int(end - first) + tail.size());
    out += scheme;
    out += host;
    out += QLatin1Char(':');
    out += QLatin1String(first, int(end - first));
    out += tail;
    return out;
}

} // namespace

QString StatmodRequest::getKovoServerUiUrl(const KovoServerInfo& info)
{
    const QString& configured = statistics_globals.reqbar_globals.kovoserver_ui_url;
    if (!configured.isEmpty())
        return configured;
    // Joined, not formatted: the host is the visitor's text and may hold "%1".
    if (kovo_is_builtin_http_server()) {
        QString host = kovo_get_builtin_http_server_request_header("Host");
        if (!host.isEmpty() && host.contains(QLatin1Char(':')))
            host = host.left(host.indexOf(QLatin1Char(':')));
        return uiAddress(QLatin1String("http://"), host, info.getUiWebserverPort());
    }
    const char* hostValue = sapiEnv("HTTP_HOST");
    const char* colon = hostValue ? strchr(hostValue, ':') : nullptr;
    const QByteArray hostBytes = hostValue
        ? QByteArray::fromRawData(hostValue, colon ? int(colon - hostValue) : int(strlen(hostValue)))
        : QByteArray();
    const char* https = sapiEnv("HTTPS");
    const bool secure = https && strncasecmp(https, "off", 3) != 0;
    const int port = secure ? info.getUiWebserverSecuredPort() : info.getUiWebserverPort();
    // A worker's requests mostly come for one host: the address is built
    // again only when the host, the scheme or the port differ from the last.
    static QByteArray lastHost;
    static bool lastSecure = false, built = false;
    static int lastPort = 0;
    static QString address;
    if (!built || secure != lastSecure || port != lastPort || hostBytes != lastHost) {
        lastHost = QByteArray(hostBytes.constData(), hostBytes.size());
        lastSecure = secure;
        lastPort = port;
        built = true;
        address = uiAddress(secure ? QLatin1String("https://") : QLatin1String("http://"),
                            QString::fromUtf8(hostBytes), port);
    }
    return address;
}

QString StatmodRequest::makePageId(quint64 counter)
{
    // "counter@pid@uptime@node", the uptime's low 32 bits as a signed number.
    const long long fields[] = {static_cast<long long>(workerPid()),
                                qint32(quint32(quint64(processUptime) & 0xffffffffu)),
                                static_cast<long long>(kovo_get_node_id())};
    char text[96];
    char* end = text + sizeof text;
    char* first = end;
    for (int i = 2; i >= 0; --i) {
        first = signedDecimalBefore(first, fields[i]);
        *--first = '@';
    }
    first = decimalBefore(first, counter);
    return QString::fromLatin1(first, int(end - first));
}

int StatmodRequest::activate()
{
    const bool internal = kovo_is_internal_request() == 1;
    reloadStatisticsDirectives();
    Steps::hooksSaveOrigHandlers();
    if (!isModuleActive)
        return KOVO_SUCCESS;

    statmod_request_t& r = statmod_request;
    KApmReporter& apm = statmodApmReporter();
    // Asked once: the request's variables do not change before it runs.
    const bool debugSession = kovo_during_debug_session() != 0;
    if (!internal) {
        r.apmDisabledByApi = false;
        const char* off = sapiEnv("HTTP_KOVO_APM_DISABLE");
        if (off && strcmp(off, "1") == 0)
            r.apmDisabledByApi = true;
        if (debugSession) {
            KLOG(APM_LOG, KDebug::KDBG1) << "Url scope disabled during debug session";
            r.apmDisabledByApi = true;
        } else if (!r.apmDisabledByApi && !apm.config().dataDir.isEmpty() && !s_isCommandLineRequest
                   && urlScopeRuns()) {
            Steps::apmRequestStarted();
        }
    }
    r.currentAppId = s_isCommandLineRequest ? -1 : kovo_get_app_id_for_current_url();
    Steps::extensionsRequestInit();
    Steps::routePluginsRequestInit();

    const bool requiredByApm =
        !r.apmDisabledByApi && !s_isCommandLineRequest && urlScopeRuns() && Steps::apmRequiresCollection();
    reqbarRinit(requiredByApm, internal, debugSession);

    Steps::funcStatsRequestInit();
    KReqbar* store = KReqbar::instance();
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    if ((!s_isCommandLineRequest && kovo_get_stats_enabled())
        || (store->isCollectionEnabled() && (g.collect_options & COLLECT_BREAKDOWN)))
        Steps::streamWrappersInit();
    if (statistics_globals.enable_apps_plugins && (g.enable != 0 || statistics_globals.apm_globals.oxlen_enable)
        && store->isCollectionEnabled()) {
        if (KovoServerInfo::IsRunningOnAzure()) {
            const QByteArray binPath = qgetenv("KOVO_BIN_PATH");
            if (!binPath.isEmpty())
                Steps::extensionsScanIndexFiles(QString::fromLocal8Bit(binPath) + QStringLiteral("\\..\\plugins"),
                                                debugSession);
        }
        Steps::extensionsScanIndexFiles(g.extensions_dir, debugSession);
    }
    if (!s_isCommandLineRequest && urlScopeRuns())
        Steps::routePluginsExecuteModuleCode();
    return KOVO_SUCCESS;
}

void StatmodRequest::reqbarRinit(bool oxlenRequiredByApm, bool internalRequest, bool debugSession)
{
    static quint64 requestsCounter = 0;
    statmod_request_t& r = statmod_request;
    r.isHtmlOutput = true;
    r.requestContentLength = 0;
    r.reqbarInited = true;
    // Shared, not copied again at every request.
    static const QByteArray latin1Name("ISO 8859-1");
    r.requestCharset = latin1Name;
    static QTextCodec* const latin1 = QTextCodec::codecForName(latin1Name);
    r.requestTextCodec = latin1;
    r.contentLengthPromised = false;
    r.settingOwnContentLength = false;

    QString url;
    if (kovo_is_builtin_http_server()) {
        kovo_hash_table* server = serverVariables();
        url = QString::fromLocal8Bit(readServerVariable(server, "REQUEST_URI"));
        const QByteArray query = readServerVariable(server, "QUERY_STRING");
        if (!query.isEmpty())
            url += QLatin1Char('?') + QString::fromLocal8Bit(query);
    } else {
        const char* current = kovo_get_current_request_url();
        url = QString::fromUtf8(current ? current : "");
    }
    // The access token is the visitor's key: it is neither logged nor stored with the request.
    url = KReqbarConfigHelper::withoutAccessToken(url);
    KLOG(STATS_LOG, KDebug::KDBG3) << "Initializing reqbar for" << url;

    KReqbar* store = KReqbar::instance();
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    store->reset();
    store->_isCliRequest = s_isCommandLineRequest;
    store->_eventCollectionEnabled = (g.collect_options & COLLECT_EVENTS) != 0;
    store->setRequest(url);

    QString script;
    if (s_isCommandLineRequest) {
        script = QString::fromLocal8Bit(getScriptName());
        if (script.isEmpty()) {
            disable(true, true, "PHP CLI call with empty script name");
            return;
        }
        store->setRequest(script);
    }

    const QString requestUrl = store->getRequest()._url;
    // The list is cut again only when the directive changes.
    static QString blacklist;
    static QStringList blacklistParts;
    if (g.collect_blacklist != blacklist) {
        blacklist = g.collect_blacklist;
        blacklistParts = blacklist.split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    // A part can end the URL only with the URL's last character, whatever
    // case (the whole comparison folds every character; surrogates compare whole).
    const QChar last = requestUrl.isEmpty() ? QChar() : requestUrl.back();
    for (const QString& part : qAsConst(blacklistParts)) {
        const QChar end = part.back();
        if (!last.isSurrogate() && !end.isSurrogate() && last.toCaseFolded() != end.toCaseFolded())
            continue;
        if (requestUrl.endsWith(part, Qt::CaseInsensitive)) {
            KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: collection is disabled due to an invalid URL." << requestUrl;
            disable(true, true, "Noncollectable URLs detected");
            return;
        }
    }

    const KovoServerInfo& info = statmodServerInfo();
    KReqbarConfigHelper::requestInit(info, STATS_LOG);
    QString access;
    bool fromQuery = false;
    KReqbarConfigHelper::getGetOrCookieValue(access, fromQuery);
    OxlenAccessManager::reset();
    // Without a token the manager's answer is the reset one: the address and
    // the URL are not fetched for it.
    if (g.enable != 0 && !access.isEmpty())
        OxlenAccessManager::requestInit(info, KReqbarConfigHelper::getRemoteAddr(), requestUrl.toLocal8Bit(),
                                        access.toLocal8Bit(), STATS_LOG);

    const bool actionsAllowed =
        (g.enable == 2 && OxlenAccessManager::_canRunActions) || (g.enable != 2 && !g.disable_actions);
    QString action;
    store->_actionRequest =
        actionsAllowed && KReqbarConfigHelper::isOxlenActionUrl(action, STATS_LOG) && store->isCollectionEnabled();
    if (store->_actionRequest)
        store->_actionName = action.toUtf8();

    const char* method = SG(request_info).request_method;
    if (method && (strcmp(method, "HEAD") == 0 || strcmp(method, "OPTIONS") == 0)) {
        disable(false, true, "request method is OPTIONS or HEAD");
        return;
    }
    if (KovoServerInfo::IsRunningOnAzure())
        Steps::standaloneUpdateTokens();

    QString tokenValue;
    if (!KReqbarConfigHelper::isEnabled(info, STATS_LOG, tokenValue, oxlenRequiredByApm, internalRequest))
        return;
    if (g.enable == 0 && !statistics_globals.apm_globals.oxlen_enable) {
        disable(true, false, "Disabled by directives");
        return;
    }
    if (debugSession)
        disable(true, false, "During debug session, injection is still enabled");

    // Either switch ends the start whatever its value; only "1" also turns
    // collection and the bar off, any other value leaves them as the access
    // decision set them (no page id, hooks, collectors or output capture).
    QByteArray off;
    if (requestVariable("OxlenDisable", off)) {
        if (off == "1")
            disable(true, true, "OxlenDisable on GET/COOKIE var");
        return;
    }
    if (sapi_module.getenv) {
        const char* header = sapiEnv("HTTP_OXLEN_DISABLE");
        if (header) {
            if (strcmp(header, "1") == 0)
                disable(true, true, "HTTP_OXLEN_DISABLE header");
            return;
        }
    }

    if (!store->isCliRequest() && !kovo_is_builtin_http_server()) {
        const char* agent = sapiEnv("HTTP_USER_AGENT");
        if (!agent) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Reqbar is disabled for NULL user agent";
            disable(false, true, "empty user agent");
        } else if (!store->isAgentAllowed(QByteArray(agent))) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Reqbar will not appear this User-Agent:" << agent;
            disable(false, true, "unknown user agent");
        }
    }

    bool pageIdFromHeader = false;
    do {
        QString ajax;
        if (kovo_is_builtin_http_server()) {
            ajax = kovo_get_builtin_http_server_request_header("X-Requested-With");
        } else {
            if (!sapi_module.getenv)
                break;
            ajax = QString::fromUtf8(sapiEnv("HTTP_X_REQUESTED_WITH"));
        }
        if (ajax.compare(QLatin1String("XMLHttpRequest"), Qt::CaseInsensitive) == 0) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Reqbar is disabled for this ajax request";
            disable(false, true, "X-REQUESTED-WITH header");
        }
        if (!sapi_module.getenv)
            break;
        const char* accept = sapiEnv("HTTP_ACCEPT");
        if (accept && strstr(accept, "application/json")) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Reqbar is disabled for this application/json request";
            disable(false, true, "Accept: application/json");
        }
        const char* pageId = sapiEnv("HTTP_OXLEN_ID");
        if (!pageId)
            break;
        r.reqbarPageId = QString::fromUtf8(pageId);
        store->_pageId = r.reqbarPageId.toUtf8();
        store->_isPrimaryPage = false;
        disable(false, true, "OXLEN header");
        KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: received page id by OXLEN header. " << r.reqbarPageId;
        pageIdFromHeader = true;
    } while (false);
    if (!pageIdFromHeader) {
        r.reqbarPageId = makePageId(requestsCounter);
        store->_pageId = r.reqbarPageId.toUtf8();
        store->_isPrimaryPage = true;
        ++requestsCounter;
    }

    addHeader("Oxlen-ID: " + r.reqbarPageId.toUtf8());
    if (store->isCliRequest())
        disable(false, true, "Command line");
    if (store->_barEnabled)
        addHeader("X-UA-Compatible: \"IE=edge\"");

    // Kept as seconds since the epoch: no time zone to look up.
    store->_theRequest._startTime = QDateTime::currentDateTimeUtc();
    store->setRequest(url);
    if (store->isCliRequest())
        store->setRequest(script);

    if (store->isCollectionEnabled()) {
        Steps::hooksHookExecute();
        QByteArray requestMethod;
        if (method)
            requestMethod = method;
        else if (s_isCommandLineRequest)
            requestMethod = "CLI";
        Steps::collectRequestStart((g.collect_options & COLLECT_SUPERGLOBALS) != 0, requestMethod);
        if (!requestMethod.isEmpty())
            store->setRequestMethod(requestMethod);
        KEventHooks::getInstance()->setEnabled(true);
    }

    if (store->_barEnabled) {
        buildTemplates(store, r.reqbarPageId, tokenValue);
        adjustRequestForTheBar(store);
    }
    startOutputCapture();
    KLOG(STATS_LOG, KDebug::KDBG3) << "Initialization done";
}

int StatmodRequest::deactivate()
{
    if (!isModuleActive)
        return KOVO_SUCCESS;
    KReqbar* store = KReqbar::instance();
    statmod_request_t& r = statmod_request;
    if (!s_isCommandLineRequest && kovo_get_stats_enabled()) {
        const char* agent = sapiEnv("HTTP_USER_AGENT");
        const QByteArray userAgent = agent ? QByteArray(agent) : QByteArray();
        const double times[2] = {double(store->getRequest()._networkTime), double(store->getRequest()._localTime)};
        for (int i = 0; i < 2; ++i) {
            kovo_stats_record record = {41 + i, -1, times[i], r.currentAppId, nullptr, nullptr,
                                        agent ? userAgent.constData() : nullptr};
            kovo_add_statistics(record);
        }
    }
    Steps::routePluginsRequestShutdown();
    Steps::hooksUnhookExecute();
    Steps::hooksRequestShutdown();
    Steps::extensionsRequestShutdown();
    Steps::sqlMonitorsReset();
    Steps::funcStatsRequestShutdown();
    reqbarRshutdown();
    Steps::eventsReset();
    Steps::streamOpsUnwrap();
    Steps::funcStatsCleanup();
    if (!s_isCommandLineRequest && urlScopeRuns() && !r.apmDisabledByApi
        && !statmodApmReporter().config().dataDir.isEmpty())
        Steps::apmRequestEnded();
    return KOVO_SUCCESS;
}

void StatmodRequest::reqbarRshutdown()
{
    statmod_request_t& r = statmod_request;
    r.reqbarInited = false;
    KReqbar* store = KReqbar::instance();
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;

    // A Content-Length that counted the footer owes it even when the bar
    // went off after the page started.
    const bool footerOwed = r.contentLengthPromised && store->_headerInserted && !store->_footerInserted;
    if (r.isHtmlOutput && (store->_barEnabled || footerOwed) && !store->_actionRequest
        && !(store->_headerInserted && store->_footerInserted)) {
        QByteArray held = store->_heldBackText;
        const QByteArray header = store->_headerInserted ? QByteArray() : reqbarTemplateBytes(r.reqbarHeader);
        QByteArray footer = store->_footerInserted ? QByteArray() : reqbarTemplateBytes(r.reqbarFooter);
        if (!SG(headers_sent)) {
            if (!store->_headerInserted) {
                if (r.requestContentLength == 0)
                    r.requestContentLength = held.size();
                reqbarSetContentLength(qint64(r.requestContentLength) + header.size() + footer.size());
            }
            KLOG(STATS_LOG, KDebug::KDBG2) << "Sending PHP headers from reqbarRshutdown";
            sapi_send_headers();
        }
        if (!store->_headerInserted) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: sending header on rshutdown";
            if (g.support_broken_html && tryInsertReqbarFooter(held, true))
                store->_footerInserted = true;
            if (old_sapi.ub_write) {
                writeThroughSapi(header);
                writeThroughSapi(held);
            }
            store->_headerInserted = true;
            store->_heldBackText.clear();
        }
        if (!store->_footerInserted) {
            KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: sending footer on rshutdown";
            writeThroughSapi(footer);
            store->_footerInserted = true;
        }
        r.reqbarFooter.clear();
        r.reqbarHeader.clear();
    } else if (!store->_heldBackText.isEmpty()) {
        // Held back before the bar went off: the page is the application's.
        writeThroughSapi(store->_heldBackText);
        store->_heldBackText.clear();
    }

    if (store->_actionRequest && !store->_actionFunctionOutput.isEmpty()) {
        KLOG(STATS_LOG, KDebug::KDBG2) << "Oxlen: sending action function output";
        writeThroughSapi(store->_actionFunctionOutput);
    }
    if (!store->isCollectionEnabled())
        return;

    KLOG(STATS_LOG, KDebug::KDBG1) << "Running cleanup...";
    Steps::standaloneCleanupDatabase();
    KLOG(STATS_LOG, KDebug::KDBG1) << "Running cleanup...done";

    if (!store->_writtenToDb) {
        const int status = SG(sapi_headers).http_response_code;
        KLOG(STATS_LOG, KDebug::KDBG3) << "Oxlen: request status is" << status;
        const qint64 peak = qint64(kovo_memory_peak_usage(0));
        KLOG(STATS_LOG, KDebug::KDBG3) << "Oxlen: peak memory usage is: " << peak << "bytes";
        store->_theRequest._peakMemUsage = peak;
        kovo_bool exists = 0;
        static const char limitName[] = "memory_limit";
        const char* limit = kovo_ini_string_ex(limitName, sizeof limitName - 1, 0, &exists);
        if (exists && limit) {
            const qint64 bytes = qint64(kovo_atol(limit, strlen(limit)));
            KLOG(STATS_LOG, KDebug::KDBG3) << "Oxlen: total PHP request usage is: " << bytes << "bytes";
            store->_theRequest._memoryLimit = bytes;
        }
        store->setRequestStatus(status);
        Steps::collectRequestEnd(PS(session_status) == php_session_active);
    }

    // A request without a URL (outside the command line) is not stored.
    const bool storable = store->isCliRequest() || !store->getRequest()._url.isEmpty();
    if (storable && !store->_writtenToDb) {
        if (store->isCliRequest())
            store->setRequestStatus(EG(exit_status));
        try {
            store->write();
        } catch (const KException& e) {
            KLOG(STATS_LOG, KDebug::KERROR) << "Oxlen: cannot write the request:" << e.what();
        }
        store->_writtenToDb = true;
    }
    // The errors go now; the rest of the store stays until the next request start.
    store->clearPhpErrors();
}
