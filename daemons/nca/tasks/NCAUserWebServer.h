#ifndef NCAUSERWEBSERVER_H
#define NCAUSERWEBSERVER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

class NCAConfig;

/// The PHP scripts of the node's internal web server, through which task
/// handlers reach the PHP side of the node (its facts, the PHP information
/// page, the loaded modules, caches inside the PHP workers). Each script has
/// its own time-out; only HTTP status 200 counts as done.
class NCAUserWebServer
{
public:
    enum Script
    {
        NodeProfile,
        PhpInfo,
        LoadedModules,
        CleanCache,
        PageCacheClean,
        DataCacheDeleteEntry,
        DataCacheClearNamespace,
    };
    typedef QList<QPair<QByteArray, QByteArray>> Parameters;

    explicit NCAUserWebServer(const NCAConfig& config);

    /// The script's file name, e.g. "nca_node_profile.php".
    static QString scriptName(Script script);
    static int timeoutMs(Script script);
    /// The script's address with the parameters, each value percent-encoded.
    QString url(Script script, const Parameters& parameters) const;

    /// Fetches the script; true on HTTP status 200 (status and body stay for
    /// the caller). No answer within the script's time-out is a failure.
    bool call(Script script, const Parameters& parameters = Parameters());

    int status() const { return _status; }
    const QByteArray& body() const { return _body; }
    const QString& errorString() const { return _errorString; }

private:
    QString _base;
    int _status = 0;
    QByteArray _body;
    QString _errorString;
};

#endif // NCAUSERWEBSERVER_H
