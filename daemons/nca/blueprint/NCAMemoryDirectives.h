#ifndef NCAMEMORYDIRECTIVES_H
#define NCAMEMORYDIRECTIVES_H

#include "KDebug.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KovoServerInfo;
class NCAConfig;

/// The values a PHP version actually runs with, as PHP itself prints them
/// through "nca_print_directives.php": fetched from the internal web server
/// for the active version, from the version's command-line interpreter for
/// any other. One object serves one use; callers read `_directives` after load.
class NCAMemoryDirectives
{
public:
    NCAMemoryDirectives() = default;
    virtual ~NCAMemoryDirectives() = default;

    /// Replaces the map with the running values of `phpVersion` (only the
    /// directives of `extension` when it is not empty, web server path only).
    /// An interpreter that does not finish, or a web server that stays down
    /// past the wait limit or while the daemon is asked to stop, leaves the
    /// map as it was. Output that is not the expected JSON throws KException.
    void load(const NCAConfig& config, const QString& extension, const QString& phpVersion);

    /// The script's address on the internal web server; the extension name is
    /// percent-encoded so that no name can change the request.
    static QString directivesUrl(const NCAConfig& config, const QString& extension);
    /// The environment `base` with the version's library directory first in
    /// the library search path.
    static QStringList environmentWithLibraryDir(const QStringList& base, const QString& libraryDir);
    /// Fills the map from the script's JSON array; throws KException on a
    /// malformed answer, keeping the elements read before the fault.
    void parse(const QByteArray& output);

    /// How long the web server path keeps retrying before giving up (ms).
    static void setWebServerWaitLimitMs(int limitMs) { s_webServerWaitLimitMs = limitMs; }
    static int webServerWaitLimitMs() { return s_webServerWaitLimitMs; }
    /// The pause between two calls of a down web server (ms; 2000 unless a test sets it).
    static void setWebServerRetryPauseMs(int pauseMs) { s_webServerRetryPauseMs = pauseMs; }
    /// Sleeps up to `ms` between two calls of the web server; false when a
    /// signal (a stop request among them) waits or the daemon is stopping,
    /// so the caller gives up.
    static bool pauseBeforeRetry(int ms);

    /// The body of `url` on the internal web server. A failed call throws
    /// KException at once unless `waitForWebServer`; then it is retried within
    /// the wait limit, false when the server stays down or a signal waits.
    /// `recoveredLevel` is the level of the line that tells the server is back.
    static bool fetchScriptOverHttp(const QString& url, bool waitForWebServer, KDebug::debug_level_t recoveredLevel,
                                    QByteArray& reply);
    /// The output of the installation's PHP `script` run once by the command-line
    /// interpreter of `phpVersion`; false when it does not start or finish in time.
    static bool runScriptWithInterpreter(KovoServerInfo& info, const QString& phpVersion, const QString& script,
                                         QByteArray& output);

    QMap<QString, QString> _directives;

private:

    static int s_webServerWaitLimitMs;
    static int s_webServerRetryPauseMs;
};

#endif // NCAMEMORYDIRECTIVES_H
