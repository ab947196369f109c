#include "KReqbarConfigHelper.h"

#include "KEventHooks.h"
#include "KReqbar.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "OxlenAccessManager.h"
#include "PrivacyHandler.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <stdlib.h>
#include <sys/stat.h>

bool KReqbarConfigHelper::_enabledForCurrentRequest = true;
bool KReqbarConfigHelper::_enabledOnlyForApm = false;
time_t KReqbarConfigHelper::_lastModified = 0;
int KReqbarConfigHelper::_logEntriesCollected = 0;

namespace {

const int TokenCookieLifetime = 86400;

// What the last look at oxlen.ini found: its time when it could be stat'ed,
// and whether it was found modified (and so read again).
struct IniLook {
    bool seen = false;
    bool modified = false;
    time_t mtime = 0;
};
IniLook g_iniLook;

// oxlen.ini's time as the directive reload of this request start found it.
struct PendingLook {
    bool set = false;
    QString path;
    time_t mtime = -1;
};
PendingLook g_pendingLook;

reqbar_globals_t& settings()
{
    return statistics_globals.reqbar_globals;
}

bool modificationTime(const QString& path, time_t& out)
{
    // The same file at every request: encoded again only for another path.
    static QString last;
    static QByteArray encoded;
    if (encoded.isEmpty() || path != last) {
        last = path;
        encoded = QFile::encodeName(path);
    }
    struct stat st;
    if (stat(encoded.constData(), &st) != 0)
        return false;
    out = st.st_mtime;
    return true;
}

/// The string value of `key` in the superglobal `name`, up to its first NUL.
bool find_global(const char* name, const char* key, QString& value)
{
    kovo_ping_auto_global(name, strlen(name));
    kval* global = kovo_hash_str_find(&EG(symbol_table), name, strlen(name));
    if (!global)
        return false;
    KVAL_DEREF(global);
    if (!KV_IS_ARRAY(global))
        return false;
    kval* entry = kovo_hash_str_find(KV_ARR(global), key, strlen(key));
    if (!entry)
        return false;
    KVAL_DEREF(entry);
    if (!KV_IS_STRING(entry))
        return false;
    value = QString::fromUtf8(KV_STRVAL(entry), int(strnlen(KV_STRVAL(entry), KV_STRLEN(entry))));
    return true;
}

const char* sapiValue(const char* name)
{
    if (!sapi_module.getenv)
        return nullptr;
    return sapi_getenv(const_cast<char*>(name), strlen(name));
}

bool isHttps()
{
    const char* https = sapiValue("HTTPS");
    return https && strncasecmp(https, "off", 3) != 0;
}

} // namespace

QString KReqbarConfigHelper::getOxlenIniFile(const KovoServerInfo& info)
{
    // Looked at every request: the path is built again only for another folder.
    static QString confd, path;
    if (path.isEmpty() || info.getConfd() != confd) {
        confd = info.getConfd();
        path = QStringLiteral("%1/oxlen.ini").arg(confd);
    }
    return path;
}

void KReqbarConfigHelper::takeIniLook(const QString& path, time_t mtime)
{
    g_pendingLook.set = true;
    g_pendingLook.path = path;
    g_pendingLook.mtime = mtime;
}

bool KReqbarConfigHelper::isConfigModified(const KovoServerInfo& info, KDebug::StreamId /*log*/)
{
    time_t mtime = 0;
    g_iniLook = IniLook();
    const QString path = getOxlenIniFile(info);
    // One look at the file per request start: the directive reload's, when it
    // looked at this file, else our own.
    bool found = false;
    if (g_pendingLook.set && g_pendingLook.path == path) {
        found = g_pendingLook.mtime >= 0;
        mtime = g_pendingLook.mtime;
    } else {
        found = modificationTime(path, mtime);
    }
    g_pendingLook.set = false;
    if (!found)
        return false;
    g_iniLook.seen = true;
    g_iniLook.mtime = mtime;
    if (mtime <= _lastModified)
        return false;
    _lastModified = mtime;
    g_iniLook.modified = true;
    return true;
}

void KReqbarConfigHelper::markOxlenConfigFileAsNonModified(const KovoServerInfo& info)
{
    time_t mtime = 0;
    if (modificationTime(getOxlenIniFile(info), mtime))
        _lastModified = mtime;
}

void KReqbarConfigHelper::reloadConfiguration(const KovoServerInfo& info, KDebug::StreamId log)
{
    if (!isConfigModified(info, log))
        return;
    const QString path = getOxlenIniFile(info);
    KLOG(log, KDebug::KDBG1) << "Configration file:" << path << "is modified. Reloading configuration";
    KScanDir scan(log);
    scan.addFile(path);
    scan.scan();

    reqbar_globals_t& g = settings();
    QString text;
    if (scan.getStringValueTrimmed(QStringLiteral("oxlen.kovoserver_ui_url"), text))
        g.kovoserver_ui_url = text;
    KLOG(log, KDebug::KDBG1) << "oxlen.kovoserver_ui_url=" << g.kovoserver_ui_url;
    if (scan.getStringValueTrimmed(QStringLiteral("oxlen.attribute_masking_list"), text))
        g.attribute_masking_list = text;
    else
        g.attribute_masking_list =
            QStringLiteral("password*,*password,*credit_card,credit_card*,*creditcard,creditcard*,ccv,ssn,pincode");
    KLOG(log, KDebug::KDBG1) << "oxlen.attribute_masking_list=" << g.attribute_masking_list;
    g.enable_attribute_masking = scan.getBool(QStringLiteral("oxlen.enable_attribute_masking"), true);
    KLOG(log, KDebug::KDBG1) << "oxlen.enable_attribute_masking=" << (g.enable_attribute_masking ? "true" : "false");
    g.enable = scan.getInt(QStringLiteral("oxlen.enable"), g.enable);
    KLOG(log, KDebug::KDBG1) << "oxlen.enable=" << g.enable;
    g.enable_cli = scan.getBool(QStringLiteral("oxlen.enable_cli"), false);
    g.enable_extensibility = scan.getBool(QStringLiteral("oxlen.enable_extensibility"), true);
    g.collect_backtrace_for_errors_and_warnings =
        scan.getBool(QStringLiteral("oxlen.collect_backtrace.errors_warnings"), true);
    g.collect_backtrace_for_sql_queries = scan.getBool(QStringLiteral("oxlen.collect_backtrace.sql_queries"), true);
    g.max_number_log_entries = scan.getInt(QStringLiteral("oxlen.max_number_log_entries"), 100);
    g.reload_oxlen_access_file_interval = scan.getInt(QStringLiteral("oxlen.reload_oxlen_access_file_interval"), 10);

    // Masking is switched by the global privacy directive; the handler takes
    // its lists from the configuration directory, as at start-up.
    const char* confDir = kovo_get_conf_dir();
    PrivacyHandler::instance()->init(QString::fromUtf8(confDir ? confDir : ""), kovo_enable_privacy() != 0, log);

    if (g.collect_options & COLLECT_BACKTRACES) {
        KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: Instantiating backtrace generator";
        KLOG(STATS_LOG, KDebug::KDBG1) << "Oxlen: max backtrace frames is set to:" << g.max_backtrace_frames;
        if (statmodInitBacktraceGenerator)
            statmodInitBacktraceGenerator();
    } else {
        KReqbar::instance()->setBacktraceGenerator(nullptr);
    }

    if (KovoServerInfo::IsRunningOnAzure() || KovoServerInfo::isOxlenStandlone()) {
        statistics_globals.log_verbosity_level = scan.getInt(QStringLiteral("oxlen.log_verbosity_level"), 2);
        KDebug::setDebugLevel(STATS_LOG, int(statistics_globals.log_verbosity_level));
    }
}

void KReqbarConfigHelper::requestInit(const KovoServerInfo& info, KDebug::StreamId log)
{
    _enabledForCurrentRequest = false;
    _logEntriesCollected = 0;
    reloadConfiguration(info, log);
    static QString etc, access;
    if (info.getEtc() != etc) {
        etc = info.getEtc();
        access = QStringLiteral("%1/oxlen_selective_access.json").arg(etc);
    }
    OxlenAccessManager::reloadIfNeeded(access, log, settings().reload_oxlen_access_file_interval);
    // The file's time as the look above found it; looked at again only after
    // a reload. A change made in between is thus read at the next request
    // instead of being taken as seen.
    if (g_iniLook.modified)
        markOxlenConfigFileAsNonModified(info);
    else if (g_iniLook.seen)
        _lastModified = g_iniLook.mtime;
}

bool KReqbarConfigHelper::isEnabled(const KovoServerInfo& info, KDebug::StreamId log, QString& tokenValue,
                                    bool oxlenRequiredByApm, bool internalRequest)
{
    tokenValue.clear();
    OxlenAccessManager::reset();
    _enabledForCurrentRequest = true;
    _enabledOnlyForApm = false;
    const reqbar_globals_t& g = settings();

    if (internalRequest) {
        disableReqbar(true, true,
                      QStringLiteral("Oxlen is disabled (internal request) See: kovo.internal_ports directive"), log);
        _enabledForCurrentRequest = false;
        return false;
    }
    if (KReqbar::instance()->isCliRequest()) {
        if (g.enable_cli) {
            disableReqbar(false, true, QStringLiteral("Oxlen is enabled. Injection is disabled for CLI request"), log);
            _enabledForCurrentRequest = true;
            return true;
        }
        disableReqbar(true, true, QStringLiteral("Oxlen is disabled for CLI request (directive)"), log);
        _enabledForCurrentRequest = false;
        return false;
    }
    if (g.enable == 0) {
        if (oxlenRequiredByApm) {
            _enabledOnlyForApm = true;
            _enabledForCurrentRequest = true;
            disableReqbar(false, true, QStringLiteral("Collection only mode for apm request"), log);
            return true;
        }
        KLOG(log, KDebug::KDBG1) << "Reqbar disabled by directive";
        disableReqbar(true, true, QStringLiteral("'reqbar.enable' directive"), log);
        _enabledForCurrentRequest = false;
        return false;
    }
    if (g.enable == 2) {
        bool setCookieRequired = false;
        getGetOrCookieValue(tokenValue, setCookieRequired);
        OxlenAccessManager::requestInit(info, getRemoteAddr(), KReqbar::instance()->getRequest()._url.toLocal8Bit(),
                                        tokenValue.toLocal8Bit(), log);
        if (OxlenAccessManager::isAllowed()) {
            if (setCookieRequired) {
                KLOG(log, KDebug::KDBG2) << "Setting cookie to the caller";
                setCookie(tokenValue, TokenCookieLifetime);
            }
            if (!OxlenAccessManager::isCanInject())
                disableReqbar(false, true, QStringLiteral("Selective access"), STATS_LOG);
            _enabledForCurrentRequest = true;
            return true;
        }
        if (oxlenRequiredByApm) {
            disableReqbar(false, true,
                          QStringLiteral("Oxlen enabled only for APM although selective mode verification failed (%1)")
                              .arg(tokenValue.isEmpty() ? QStringLiteral("no token") : QStringLiteral("token refused")),
                          log);
            _enabledForCurrentRequest = true;
            _enabledOnlyForApm = true;
            return true;
        }
        disableReqbar(true, true, QStringLiteral("Selective access failed"), log);
        _enabledForCurrentRequest = false;
        return false;
    }
    if (g.disable_injection)
        disableReqbar(false, true, QStringLiteral("Injection is disabled due to directive 'oxlen.disable_injection'"),
                      log);
    _enabledForCurrentRequest = true;
    return true;
}

int KReqbarConfigHelper::getCollectOptions()
{
    return settings().collect_options;
}

bool KReqbarConfigHelper::isExtensibilityEnabled()
{
    return settings().enable_extensibility;
}

bool KReqbarConfigHelper::isCollectBacktraceForSqlQueries()
{
    return settings().collect_backtrace_for_sql_queries;
}

bool KReqbarConfigHelper::isCollectBacktraceForErrorsAndWarnings()
{
    return settings().collect_backtrace_for_errors_and_warnings;
}

void KReqbarConfigHelper::disableReqbar(bool disableCollection, bool disableBar, const QString& reason,
                                        KDebug::StreamId log)
{
    if (disableCollection) {
        KLOG(log, KDebug::KDBG2) << "Reqbar: data collection set disabled. Reason:" << reason;
        KEventHooks::getInstance()->setEnabled(false);
        KReqbar::instance()->setCollectionEnabled(false, false);
    }
    if (disableBar) {
        KLOG(log, KDebug::KDBG2) << "Reqbar: bar set disabled. Reason:" << reason;
        KReqbar::instance()->setBarEnabled(false);
        KLOG(log, KDebug::KDBG2) << "Reqbar: bar should *not* appear";
    }
}

QByteArray KReqbarConfigHelper::getRemoteAddr()
{
    const char* addr = sapiValue("REMOTE_ADDR");
    if (!addr)
        addr = getenv("REMOTE_ADDR");
    return QByteArray(addr ? addr : "");
}

bool KReqbarConfigHelper::isValidToken(const QString& token)
{
    if (token.size() > 256)
        return false;
    for (const QChar c : token) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool KReqbarConfigHelper::getGetOrCookieValue(QString& value, bool& setCookieRequired)
{
    setCookieRequired = false;
    QString found;
    bool fromQuery = find_global("_GET", "ncabt", found);
    bool present = fromQuery || find_global("_COOKIE", "ncabt", found);
    // The token goes back into a response header and into the page: a value
    // outside its alphabet is no token.
    if (present && !isValidToken(found)) {
        KLOG(STATS_LOG, KDebug::KWARNING) << "Oxlen: ignoring an access token with characters outside [A-Za-z0-9_-]";
        return false;
    }
    if (!present)
        return false;
    value = found;
    setCookieRequired = fromQuery;
    return true;
}

QString KReqbarConfigHelper::withoutAccessToken(const QString& url)
{
    const int question = url.indexOf(QLatin1Char('?'));
    if (question < 0)
        return url;
    const int fragment = url.indexOf(QLatin1Char('#'), question);
    const int end = fragment < 0 ? url.size() : fragment;
    const QStringList pairs = url.mid(question + 1, end - question - 1).split(QLatin1Char('&'));
    QStringList kept;
    for (const QString& pair : pairs) {
        QByteArray name = pair.section(QLatin1Char('='), 0, 0).toUtf8();
        name.replace('+', ' ');
        if (QByteArray::fromPercentEncoding(name) != "ncabt")
            kept << pair;
    }
    if (kept.size() == pairs.size())
        return url;
    QString out = url.left(question);
    if (!kept.isEmpty())
        out += QLatin1Char('?') + kept.join(QLatin1Char('&'));
    return out + url.mid(end);
}

void KReqbarConfigHelper::setCookie(const QString& cookieValue, int maxAge)
{
    if (maxAge < 1 || !isValidToken(cookieValue))
        return;
    QByteArray line = QStringLiteral("Set-Cookie: ncabt=%1; Max-Age=%2; HttpOnly; SameSite=Strict")
                          .arg(cookieValue)
                          .arg(maxAge)
                          .toLocal8Bit();
    if (isHttps())
        line += "; Secure";
    sapi_add_header_ex(line.data(), size_t(line.size()), 1, 0);
}

bool KReqbarConfigHelper::isOxlenActionUrl(QString& value, KDebug::StreamId log)
{
    if (find_global("_POST", "OxlenAction", value)) {
        KLOG(log, KDebug::KDBG2) << "Found OxlenAction in POST parameters";
        return true;
    }
    KLOG(log, KDebug::KDBG2) << "Could not find OxlenAction in POST parameters";
    return false;
}

bool KReqbarConfigHelper::canCollectErrorsAndWarnings(KDebug::StreamId log)
{
    if (_logEntriesCollected < settings().max_number_log_entries) {
        ++_logEntriesCollected;
        return true;
    }
    KLOG(log, KDebug::KDBG1) << "Oxlen: Maximum number of log entries reached";
    return false;
}
