#ifndef KDEPLOYMENTINFO_H
#define KDEPLOYMENTINFO_H

#include "KDebug.h"
#include "KovoServerInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <limits>
#include <vector>

class KDeplLibStatus;
class QSqlDatabase;

/// Which deployed application owns a URL or a script path, and which
/// directory holds a library version, read from the information tables of
/// the node's SQLite deployment database (also in a cluster) and read again
/// when the marker file "deployment_update" in the temporary directory is
/// newer than the last load. One per process and lookup kind, one thread;
/// it holds no connection between calls and lets no exception out, so it
/// lives in engine worker processes as well as in the daemons.
class KDeploymentInfo
{
public:
    struct AppInfo {
        int id = -1;
        QString baseUrl;
        QString path;
        QString name;
        QString webserverPath;
        QString version;
    };

    struct LibInfo {
        int libId = -1;
        QString name;
        QString path;
        bool isDefault = false;
        QString version;
    };

    /// Loads the tables at once; errors are logged, never thrown.
    KDeploymentInfo(const KovoServerInfo& serverInfo, KDebug::StreamId log, const QString& connectionName);

    /// Loads again when the marker is newer than the last load: one status
    /// call of the marker when nothing changed.
    void update();
    bool needsUpdate() const;
    /// The marker's modification time in nanoseconds since the epoch,
    /// NoMarker when it does not exist: one status call.
    qint64 markerTime() const;
    static constexpr qint64 NoMarker = std::numeric_limits<qint64>::min();
    /// update() with the marker's time already read (lookups of one request
    /// with several lookup objects read it once).
    void updateFor(qint64 markerTime);

    /// False when no application row is loaded: every lookup answers -1.
    bool hasApplications() const { return !_appsInfoByUrlList.isEmpty(); }

    /// The application whose base URL is a prefix of the URL's
    /// scheme://host:port/path ending at a path-segment boundary, the most
    /// specific (longest path) first; the query string plays no part. A
    /// base URL without scheme matches any scheme, one without host (a bare
    /// path) any host, one without port the scheme's default port; an empty
    /// base URL matches every URL.
    AppInfo getAppInfoBySubUrl(const QString& url) const;
    /// The application with the shortest install path whose install path
    /// (or web-server path) occurs in `path` as whole path components; a
    /// symbolic link's target counts too.
    AppInfo getAppInfoBySubPath(const QString& path) const;
    AppInfo getAppInfoById(int id) const;
    AppInfo getAppInfoByUrl(const QString& baseUrl) const;
    AppInfo getAppInfoByPath(const QString& path) const;
    /// The bytes are read as UTF-8 up to the first zero byte.
    AppInfo getAppInfoByName(const QByteArray& name) const;

    /// The directory of the library version: an empty version asks for the
    /// default one, "1.2" for 1.2 or the highest 1.2.x (never 1.20). The
    /// first two arguments are not used.
    QString getDeployedLibraryPath(const QString& installDir, int nodeId, const QString& name,
                                   const QString& version) const;

    /// Writes of the deployment daemon: each touches the marker when it
    /// succeeded (clear() does not); failures are logged.
    void insertApp(int id, const QString& baseUrl, const QString& path, const QString& name, const QString& version,
                   const QString& webserverPath);
    void removeApp(int id);
    void removeAppVersion(int id, const QString& version);
    void insertLib(const KDeplLibStatus& status);
    void removeLib(int libVersionId);
    void clear();
    /// Sets the marker's modification time to now, or to just after its
    /// previous time when the clock has not moved past it, so that every
    /// write is seen as newer by the readers.
    void setModified();

    static QString getDeploymentUpdateFilename(const KovoServerInfo& serverInfo);
    /// The marker's modification time, null when it does not exist.
    static QDateTime getDeploymentUpdateTime(const KovoServerInfo& serverInfo);

private:
    /// A base URL or request URL cut into the parts the URL lookup compares.
    struct UrlKey {
        bool matchesAll = false; ///< an empty base URL
        bool hasAuthority = false;
        QString scheme;
        QString host;
        int port = -1;
        QString path; ///< without the query and without a trailing '/'
    };
    static UrlKey urlKey(const QString& url);
    static bool urlMatches(const UrlKey& base, const UrlKey& request);

    void fetchData(const QString& connectionName);
    bool isOlderThan(qint64 markerTime) const;
    QString dbFileName() const;
    /// Opens the database, runs the statement once, touches the marker when
    /// asked; false (logged under `what`) on any failure.
    template <typename Bind>
    bool write(const char* what, const QString& connectionName, const QString& statement, Bind bind, bool touch);

    QString _lastUpdatedFilename;
    QByteArray _lastUpdatedFilePath; ///< the marker's name in the file system's encoding
    qint64 _lastUpdated = NoMarker;  ///< the marker's time at the last load; NoMarker before one
    KovoServerInfo _serverInfo;
    KDebug::StreamId _log;
    QMap<QString, QList<LibInfo>> _libsByName;
    QMap<int, AppInfo> _appsByIdCache;
    QMap<QString, AppInfo> _appsByNameCache;
    QMap<QString, AppInfo> _appsByPathCache;
    QMap<QString, AppInfo> _appsByUrlCache;
    QList<AppInfo> _appsInfoByUrlList;
    std::vector<UrlKey> _urlKeys; ///< beside _appsInfoByUrlList, same order
    QList<AppInfo> _appsInfoByPathList;
};

#endif // KDEPLOYMENTINFO_H
