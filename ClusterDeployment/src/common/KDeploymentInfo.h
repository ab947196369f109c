#ifndef KDEPLOYMENTINFO_H
#define KDEPLOYMENTINFO_H

#include "KDebug.h"
#include "KovoServerInfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <limits>

/// Which deployed application owns a URL or a script path, read from the
/// information tables of the node's SQLite deployment database and read
/// again when the marker file "deployment_update" in the temporary directory
/// is newer than the last load. One per process and lookup kind; no lock.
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

    /// Loads the tables at once; errors are logged, never thrown.
    KDeploymentInfo(const KovoServerInfo& serverInfo, KDebug::StreamId log, const QString& connectionName);

    /// Loads again when the marker is newer than the last load.
    void update();
    bool needsUpdate() const;
    /// The marker's modification time in ms since the epoch, NoMarker when it
    /// does not exist: one status call.
    qint64 markerTime() const;
    static constexpr qint64 NoMarker = std::numeric_limits<qint64>::min();
    /// update() with the marker's time already read (lookups of one request
    /// with several lookup objects read it once).
    void updateFor(qint64 markerTime);

    /// False when no application row is loaded: every lookup answers -1.
    bool hasApplications() const { return !_appsInfoByUrlList.isEmpty(); }

    /// The application with the longest base URL that occurs in `url`.
    AppInfo getAppInfoBySubUrl(const QString& url) const;
    /// The application with the shortest install path that occurs in `path`
    /// (or its web-server path does; a symbolic link's target counts too).
    AppInfo getAppInfoBySubPath(const QString& path) const;

    static QString getDeploymentUpdateFilename(const KovoServerInfo& serverInfo);
    /// The marker's modification time, null when it does not exist.
    static QDateTime getDeploymentUpdateTime(const KovoServerInfo& serverInfo);

private:
    void fetchData(const QString& connectionName);
    bool isOlderThan(qint64 markerTime) const;

    QString _lastUpdatedFilename;
    QByteArray _lastUpdatedFilePath; ///< the marker's name in the file system's encoding
    qint64 _lastUpdated = NoMarker;  ///< the marker's time at the last load; NoMarker before one
    KovoServerInfo _serverInfo;
    KDebug::StreamId _log;
    QList<AppInfo> _appsInfoByUrlList;
    QList<AppInfo> _appsInfoByPathList;
};

#endif // KDEPLOYMENTINFO_H
