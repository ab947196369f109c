#ifndef KREQBARCONFIGHELPER_H
#define KREQBARCONFIGHELPER_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <time.h>

class KovoServerInfo;

/// The toolbar's per-request state: whether the current request is collected
/// (and whether only for the per-URL statistics profile), the run-time part
/// of oxlen.ini, the enable decision, and the access operations it uses.
class KReqbarConfigHelper
{
public:
    static QString getOxlenIniFile(const KovoServerInfo& info);
    /// True once per change of oxlen.ini's modification time.
    static bool isConfigModified(const KovoServerInfo& info, KDebug::StreamId log);
    static void markOxlenConfigFileAsNonModified(const KovoServerInfo& info);
    /// The modification time of `path` (-1: missing) the request start's
    /// directive reload just found: the next look at oxlen.ini, when it is
    /// that file, takes it instead of asking the system again. Taken once.
    static void takeIniLook(const QString& path, time_t mtime);
    /// Re-reads the run-time directives of oxlen.ini when it changed.
    static void reloadConfiguration(const KovoServerInfo& info, KDebug::StreamId log);
    static void requestInit(const KovoServerInfo& info, KDebug::StreamId log);
    /// The enable decision; `tokenValue` receives the access token when
    /// selective access looked for one. `internalRequest`: the request came
    /// in on an internal port (kovo_is_internal_request, asked by the caller).
    static bool isEnabled(const KovoServerInfo& info, KDebug::StreamId log, QString& tokenValue,
                          bool oxlenRequiredByApm, bool internalRequest);

    static bool isEnabledForCurrentRequest() { return _enabledForCurrentRequest; }
    static bool isEnabledOnlyForApm() { return _enabledOnlyForApm; }
    /// For tests of the per-URL statistics, which read the switch without a request start.
    static void setEnabledOnlyForApm(bool enabled) { _enabledOnlyForApm = enabled; }
    static int getCollectOptions();
    static bool isExtensibilityEnabled();
    static bool isCollectBacktraceForSqlQueries();
    static bool isCollectBacktraceForErrorsAndWarnings();

    /// Switches collection and/or the bar off for the rest of the request.
    static void disableReqbar(bool disableCollection, bool disableBar, const QString& reason, KDebug::StreamId log);
    static QByteArray getRemoteAddr();
    /// The access token from the query parameter "ncabt", else its cookie;
    /// `setCookieRequired` tells it came from the query. A value outside the
    /// token alphabet counts as no token.
    static bool getGetOrCookieValue(QString& value, bool& setCookieRequired);
    /// The URL without its query parameters "ncabt" (named plainly or
    /// percent-encoded, as PHP reads them); the rest is left as it was.
    static QString withoutAccessToken(const QString& url);
    /// Hands the token back as the cookie "ncabt" (nothing for maxAge < 1).
    static void setCookie(const QString& cookieValue, int maxAge);
    static bool isOxlenActionUrl(QString& value, KDebug::StreamId log);
    /// Counts one recorded error or warning against the per-request limit.
    static bool canCollectErrorsAndWarnings(KDebug::StreamId log);
    /// Letters, digits, '_' and '-', at most 256 of them.
    static bool isValidToken(const QString& token);

    static bool _enabledForCurrentRequest;
    static bool _enabledOnlyForApm;
    static time_t _lastModified;
    static int _logEntriesCollected;
};

#endif // KREQBARCONFIGHELPER_H
