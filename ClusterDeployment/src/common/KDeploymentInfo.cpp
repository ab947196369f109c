#include "KDeploymentInfo.h"

#include "KDCommon.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "KovoDbSQliteInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

#include <sys/stat.h>

KDeploymentInfo::KDeploymentInfo(const KovoServerInfo& serverInfo, KDebug::StreamId log, const QString& connectionName)
    : _lastUpdatedFilename(getDeploymentUpdateFilename(serverInfo))
    , _lastUpdatedFilePath(QFile::encodeName(_lastUpdatedFilename))
    , _serverInfo(serverInfo)
    , _log(log)
{
    fetchData(connectionName);
}

QString KDeploymentInfo::getDeploymentUpdateFilename(const KovoServerInfo& serverInfo)
{
    return QStringLiteral("%1/%2").arg(serverInfo.getTmp(), QStringLiteral("deployment_update"));
}

QDateTime KDeploymentInfo::getDeploymentUpdateTime(const KovoServerInfo& serverInfo)
{
    QFileInfo marker(getDeploymentUpdateFilename(serverInfo));
    return marker.exists() ? marker.lastModified() : QDateTime();
}

qint64 KDeploymentInfo::markerTime() const
{
    struct stat st;
    if (::stat(_lastUpdatedFilePath.constData(), &st) != 0) {
        return NoMarker;
    }
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool KDeploymentInfo::isOlderThan(qint64 marker) const
{
    if (marker == NoMarker) {
        return false;
    }
    return _lastUpdated == NoMarker || marker > _lastUpdated;
}

bool KDeploymentInfo::needsUpdate() const
{
    return isOlderThan(markerTime());
}

void KDeploymentInfo::update()
{
    updateFor(markerTime());
}

void KDeploymentInfo::updateFor(qint64 marker)
{
    if (isOlderThan(marker)) {
        fetchData(QString());
    }
}

void KDeploymentInfo::fetchData(const QString& connectionName)
{
    _appsInfoByUrlList.clear();
    _appsInfoByPathList.clear();

    const QString dbFile = _serverInfo.getDbDir() + QDir::separator() + KovoDB::getSqliteDbFileName(KovoDB::DEPLOYMENT);
    if (!QFileInfo::exists(dbFile)) {
        KLOG(_log, KDebug::KWARNING) << "Cannot find" << dbFile;
        return;
    }
    const QString name = connectionName.isEmpty() ? QStringLiteral("KDeploymentInfoFetchData") : connectionName;
    // Taken before the read: a change written meanwhile makes the next update read again.
    const qint64 marker = markerTime();
    KovoDbSQliteInfo& sqlite = KovoDbSQliteInfo::get(_serverInfo.getRoot());
    try {
        QSqlDatabase db = sqlite.connection(KovoDbSQliteInfo::APD, name);
        {
            KSafeSqlQuery query(db, true);
            query.prepare(QStringLiteral("select 'app', app_id, base_url, path, name, version, webserver_path "
                                         "from deployment_apps_info union select 'lib', *, NULL from deployment_libs_info"));
            query.execWithRetries(KD_LOG, 10);
            while (query.next()) {
                // Library rows serve the library-path lookup, which no reader here asks for.
                if (query.value(0).toString() != QLatin1String("app")) {
                    continue;
                }
                AppInfo app;
                app.id = query.value(1).toInt();
                app.baseUrl = query.value(2).toString();
                app.path = QDir::toNativeSeparators(query.value(3).toString());
                app.name = query.value(4).toString();
                app.version = query.value(5).toString();
                app.webserverPath = QDir::toNativeSeparators(query.value(6).toString());
                KLOG(_log, KDebug::KDBG3) << "Adding app info: url" << app.baseUrl << "path" << app.path;
                _appsInfoByUrlList.append(app);
                _appsInfoByPathList.append(app);
            }
        }
        sqlite.close(db);
        std::stable_sort(_appsInfoByUrlList.begin(), _appsInfoByUrlList.end(),
                         [](const AppInfo& a, const AppInfo& b) { return a.baseUrl.length() > b.baseUrl.length(); });
        std::stable_sort(_appsInfoByPathList.begin(), _appsInfoByPathList.end(),
                         [](const AppInfo& a, const AppInfo& b) { return a.path.length() < b.path.length(); });
        _lastUpdated = marker == NoMarker ? 0 : marker;
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "KDeploymentInfo::fetchData:" << e.what();
    }
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoBySubUrl(const QString& url) const
{
    for (const AppInfo& app : _appsInfoByUrlList) {
        if (url.contains(app.baseUrl, Qt::CaseSensitive)) {
            return app;
        }
    }
    return AppInfo();
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoBySubPath(const QString& path) const
{
    const QString native = QDir::toNativeSeparators(path);
    // The link's target costs a status call: it is read only when an
    // application's paths do not occur in the path itself.
    QString target;
    bool targetRead = false;
    for (const AppInfo& app : _appsInfoByPathList) {
        if (app.path.isEmpty()) {
            continue;
        }
        const bool webserverPath = !app.webserverPath.isEmpty();
        if (native.contains(app.path) || (webserverPath && native.contains(app.webserverPath))) {
            return app;
        }
        if (!targetRead) {
            const QFileInfo info(native);
            target = info.isSymLink() ? QDir::toNativeSeparators(info.symLinkTarget()) : QString();
            targetRead = true;
        }
        if (!target.isEmpty() && (target.contains(app.path) || (webserverPath && target.contains(app.webserverPath)))) {
            return app;
        }
    }
    return AppInfo();
}
