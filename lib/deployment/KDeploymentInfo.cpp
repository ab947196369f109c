#include "KDeploymentInfo.h"

#include "KDCommon.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KDeplLibStatus.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "KovoDbSQliteInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QChar kSep = QDir::separator();

int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

bool validScheme(const QStringRef& scheme)
{
    if (scheme.isEmpty() || !scheme.at(0).isLetter())
        return false;
    for (const QChar c : scheme)
        if (!c.isLetterOrNumber() && c != QLatin1Char('+') && c != QLatin1Char('-') && c != QLatin1Char('.'))
            return false;
    return true;
}

// Whether `needle` occurs in `path` as whole components: not in the middle
// of a file or directory name on either side.
bool containsComponents(const QString& path, QString needle)
{
    while (needle.size() > 1 && needle.endsWith(kSep))
        needle.chop(1);
    if (needle.isEmpty())
        return false;
    const bool openStart = needle.startsWith(kSep);
    const bool openEnd = needle.endsWith(kSep);
    for (int at = path.indexOf(needle); at >= 0; at = path.indexOf(needle, at + 1)) {
        const int end = at + needle.size();
        const bool startOk = openStart || at == 0 || path.at(at - 1) == kSep;
        const bool endOk = openEnd || end == path.size() || path.at(end) == kSep;
        if (startOk && endOk)
            return true;
    }
    return false;
}

qint64 nanoseconds(const struct stat& st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
} // namespace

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
    if (::stat(_lastUpdatedFilePath.constData(), &st) != 0)
        return NoMarker;
    return nanoseconds(st);
}

bool KDeploymentInfo::isOlderThan(qint64 marker) const
{
    if (marker == NoMarker)
        return false;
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
    if (isOlderThan(marker))
        fetchData(QString());
}

QString KDeploymentInfo::dbFileName() const
{
    return _serverInfo.getDbDir() + kSep + KovoDB::getSqliteDbFileName(KovoDB::DEPLOYMENT);
}

void KDeploymentInfo::fetchData(const QString& connectionName)
{
    _libsByName.clear();
    _appsByIdCache.clear();
    _appsByNameCache.clear();
    _appsByPathCache.clear();
    _appsByUrlCache.clear();
    _appsInfoByUrlList.clear();
    _urlKeys.clear();
    _appsInfoByPathList.clear();

    // Taken before the read: a change written meanwhile makes the next update read again.
    const qint64 marker = markerTime();
    const qint64 loaded = marker == NoMarker ? 0 : marker;
    const QString dbFile = dbFileName();
    if (!QFileInfo::exists(dbFile)) {
        // Nothing deployed yet: the node agent and the deployment daemon
        // create the file, and the first write touches the marker. Until
        // then the cache is empty and is not read again per request.
        kDebug1(_log) << "Cannot find" << dbFile << "- no application is deployed yet";
        _lastUpdated = loaded;
        return;
    }
    const QString name = connectionName.isEmpty() ? QStringLiteral("KDeploymentInfoFetchData") : connectionName;
    try {
        const KovoDbSQliteInfo& sqlite = KovoDbSQliteInfo::get(_serverInfo.getRoot());
        QSqlDatabase db = sqlite.connection(dbFile, name);
        try {
            KSafeSqlQuery query(db, true);
            query.prepare(QStringLiteral("select 'app', app_id, base_url, path, name, version, webserver_path "
                                         "from deployment_apps_info union select 'lib', *, NULL from deployment_libs_info"));
            query.execWithRetries(KD_LOG, 10);
            while (query.next()) {
                if (query.value(0).toString() == QLatin1String("app")) {
                    AppInfo app;
                    app.id = query.value(1).toInt();
                    app.baseUrl = query.value(2).toString();
                    app.path = QDir::toNativeSeparators(query.value(3).toString());
                    app.name = query.value(4).toString();
                    app.version = query.value(5).toString();
                    app.webserverPath = QDir::toNativeSeparators(query.value(6).toString());
                    kDebug3(_log) << "Adding app info: url" << app.baseUrl << "path" << app.path;
                    _appsByIdCache.insert(app.id, app);
                    _appsByNameCache.insert(app.name, app);
                    _appsByPathCache.insert(app.path, app);
                    _appsByUrlCache.insert(app.baseUrl, app);
                    _appsInfoByUrlList.append(app);
                    _appsInfoByPathList.append(app);
                    continue;
                }
                LibInfo lib;
                lib.libId = query.value(1).toInt();
                lib.name = query.value(2).toString();
                lib.path = query.value(3).toString();
                lib.isDefault = query.value(4).toLongLong() != 0;
                lib.version = query.value(5).toString();
                kDebug3(KD_LOG) << "Adding lib info:" << lib.name << lib.version << lib.path;
                _libsByName[lib.name].append(lib);
            }
        } catch (...) {
            sqlite.close(db);
            throw;
        }
        sqlite.close(db);
    } catch (const KException& e) {
        kDebugError(_log) << "KDeploymentInfo::fetchData:" << e.what();
        return;
    }

    // Default version first, then from the highest version down: a strict
    // order, so that equal versions never upset the sort.
    for (QList<LibInfo>& versions : _libsByName) {
        std::stable_sort(versions.begin(), versions.end(), [](const LibInfo& a, const LibInfo& b) {
            if (a.isDefault != b.isDefault)
                return a.isDefault;
            return kdVersionCompare(b.version, a.version);
        });
        for (const LibInfo& lib : versions)
            kDebug3(_log) << QStringLiteral("%1 %2 %3")
                                 .arg(lib.name, lib.version, lib.isDefault ? QStringLiteral("default") : QString());
    }
    std::stable_sort(_appsInfoByPathList.begin(), _appsInfoByPathList.end(),
                     [](const AppInfo& a, const AppInfo& b) { return a.path.length() < b.path.length(); });

    // The most specific base URL first: the longest path, then one that
    // names its host, then the longest text.
    std::vector<std::pair<UrlKey, AppInfo>> byUrl;
    byUrl.reserve(size_t(_appsInfoByUrlList.size()));
    for (const AppInfo& app : _appsInfoByUrlList)
        byUrl.emplace_back(urlKey(app.baseUrl), app);
    std::stable_sort(byUrl.begin(), byUrl.end(), [](const auto& a, const auto& b) {
        if (a.first.path.size() != b.first.path.size())
            return a.first.path.size() > b.first.path.size();
        if (a.first.hasAuthority != b.first.hasAuthority)
            return a.first.hasAuthority;
        return a.second.baseUrl.size() > b.second.baseUrl.size();
    });
    _appsInfoByUrlList.clear();
    for (const auto& entry : byUrl) {
        _urlKeys.push_back(entry.first);
        _appsInfoByUrlList.append(entry.second);
    }
    _lastUpdated = loaded;
}

KDeploymentInfo::UrlKey KDeploymentInfo::urlKey(const QString& url)
{
    UrlKey key;
    int end = url.size();
    for (const QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = url.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    const QString text = url.left(end);
    if (text.isEmpty()) {
        key.matchesAll = url.isEmpty();
        return key;
    }
    QString rest = text;
    const int schemeEnd = text.indexOf(QLatin1String("://"));
    if (schemeEnd > 0 && validScheme(text.leftRef(schemeEnd))) {
        key.scheme = text.left(schemeEnd).toLower();
        rest = text.mid(schemeEnd + 3);
        key.hasAuthority = true;
    } else {
        key.hasAuthority = !text.startsWith(QLatin1Char('/'));
    }
    if (key.hasAuthority) {
        const int slash = rest.indexOf(QLatin1Char('/'));
        const QString authority = slash < 0 ? rest : rest.left(slash);
        rest = slash < 0 ? QString() : rest.mid(slash);
        const int bracket = authority.lastIndexOf(QLatin1Char(']'));
        const int colon = authority.lastIndexOf(QLatin1Char(':'));
        key.host = authority;
        if (colon > bracket) {
            bool number = false;
            const int port = authority.mid(colon + 1).toInt(&number);
            if (number) {
                key.port = port;
                key.host = authority.left(colon);
            }
        }
        key.host = key.host.toLower();
    }
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    key.path = rest;
    return key;
}

bool KDeploymentInfo::urlMatches(const UrlKey& base, const UrlKey& request)
{
    if (base.matchesAll)
        return true;
    if (!base.scheme.isEmpty() && base.scheme != request.scheme)
        return false;
    if (base.hasAuthority) {
        if (!request.hasAuthority || base.host != request.host)
            return false;
        const int basePort = base.port != -1 ? base.port : defaultPort(base.scheme.isEmpty() ? request.scheme : base.scheme);
        const int requestPort = request.port != -1 ? request.port : defaultPort(request.scheme);
        if (basePort != requestPort)
            return false;
    }
    const QString& path = request.path;
    return base.path.isEmpty() || path == base.path ||
        (path.startsWith(base.path) && path.at(base.path.size()) == QLatin1Char('/'));
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoBySubUrl(const QString& url) const
{
    if (_appsInfoByUrlList.isEmpty())
        return AppInfo();
    const UrlKey request = urlKey(url);
    for (size_t i = 0; i < _urlKeys.size(); ++i)
        if (urlMatches(_urlKeys[i], request))
            return _appsInfoByUrlList.at(int(i));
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
        if (app.path.isEmpty())
            continue;
        const bool webserverPath = !app.webserverPath.isEmpty();
        if (containsComponents(native, app.path) || (webserverPath && containsComponents(native, app.webserverPath)))
            return app;
        if (!targetRead) {
            const QFileInfo info(native);
            target = info.isSymLink() ? QDir::toNativeSeparators(info.symLinkTarget()) : QString();
            targetRead = true;
        }
        if (!target.isEmpty() &&
            (containsComponents(target, app.path) || (webserverPath && containsComponents(target, app.webserverPath))))
            return app;
    }
    return AppInfo();
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoById(int id) const
{
    return _appsByIdCache.value(id);
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoByUrl(const QString& baseUrl) const
{
    return _appsByUrlCache.value(baseUrl);
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoByPath(const QString& path) const
{
    return _appsByPathCache.value(path);
}

KDeploymentInfo::AppInfo KDeploymentInfo::getAppInfoByName(const QByteArray& name) const
{
    return _appsByNameCache.value(kdUtf8UpToNul(name));
}

QString KDeploymentInfo::getDeployedLibraryPath(const QString& installDir, int nodeId, const QString& name,
                                                const QString& version) const
{
    Q_UNUSED(installDir);
    Q_UNUSED(nodeId);
    const QList<LibInfo> versions = _libsByName.value(name);
    kDebug2(KD_LOG) << "Library" << name << "has" << versions.size() << "versions deployed";
    LibInfo candidate;
    for (const LibInfo& lib : versions) {
        if (version.isEmpty() && lib.isDefault) {
            candidate = lib;
            break;
        }
        const bool sameSeries = lib.version.startsWith(version) &&
            (lib.version.size() == version.size() || lib.version.at(version.size()) == QLatin1Char('.'));
        if (sameSeries && (candidate.path.isEmpty() || kdVersionCompare(candidate.version, lib.version)))
            candidate = lib;
    }
    return candidate.path;
}

template <typename Bind>
bool KDeploymentInfo::write(const char* what, const QString& connectionName, const QString& statement, Bind bind,
                            bool touch)
{
    bool written = false;
    try {
        const KovoDbSQliteInfo& sqlite = KovoDbSQliteInfo::get(_serverInfo.getRoot());
        QSqlDatabase db = sqlite.connection(dbFileName(), connectionName);
        try {
            KSafeSqlQuery query(db, true);
            query.prepare(statement);
            bind(query);
            query.exec();
        } catch (...) {
            sqlite.close(db);
            throw;
        }
        sqlite.close(db);
        written = true;
    } catch (const KException& e) {
        kDebugError(_log) << QStringLiteral("KDeploymentInfo::%1:").arg(QLatin1String(what)) << e.what();
    }
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    if (written && touch)
        setModified();
    return written;
}

void KDeploymentInfo::insertApp(int id, const QString& baseUrl, const QString& path, const QString& name,
                                const QString& version, const QString& webserverPath)
{
    write("insertApp", QStringLiteral("KDeploymentInfo"),
          QStringLiteral("REPLACE INTO deployment_apps_info (app_id, base_url, path, name, version, webserver_path) "
                         "VALUES (:app_id, :base_url, :path, :name, :version, :webserver_path)"),
          [&](KSafeSqlQuery& query) {
              query.bindValue(QStringLiteral(":app_id"), id);
              query.bindValue(QStringLiteral(":base_url"), kdNotNull(baseUrl));
              query.bindValue(QStringLiteral(":path"), kdNotNull(path));
              query.bindValue(QStringLiteral(":name"), kdNotNull(name));
              query.bindValue(QStringLiteral(":version"), kdNotNull(version));
              query.bindValue(QStringLiteral(":webserver_path"), kdNotNull(webserverPath));
          },
          true);
    kDebug2(_log) << "Inserted app info" << baseUrl << id;
}

void KDeploymentInfo::removeApp(int id)
{
    kDebug2(_log) << "Removing app info" << id;
    write("removeApp", QStringLiteral("removeApp"), QStringLiteral("DELETE FROM deployment_apps_info WHERE app_id = :id"),
          [&](KSafeSqlQuery& query) { query.bindValue(QStringLiteral(":id"), id); }, true);
}

void KDeploymentInfo::removeAppVersion(int id, const QString& version)
{
    kDebug2(_log) << "Removing app info" << id;
    write("removeAppVersion", QStringLiteral("removeAppVersion"),
          QStringLiteral("DELETE FROM deployment_apps_info WHERE app_id = :id AND version = :version"),
          [&](KSafeSqlQuery& query) {
              query.bindValue(QStringLiteral(":id"), id);
              query.bindValue(QStringLiteral(":version"), kdNotNull(version));
          },
          true);
}

void KDeploymentInfo::insertLib(const KDeplLibStatus& status)
{
    const KDeplPackageEntry& package = status.version.descriptor.package_entry;
    QString path = status.install_path;
    if (!package.package_descriptor.isEmpty()) {
        KDPackageDescriptorHandlerXML descriptor;
        if (descriptor.setContents(package.package_descriptor)) {
            const QString libDir = descriptor.getLibDir();
            if (!libDir.isEmpty())
                path += kSep + libDir;
        }
    }
    const bool isDefault = status.version.is_default;
    kDebug3(_log) << (isDefault ? "Adding default lib info:" : "Adding lib info:") << package.name << package.version;
    write("insertLib", QStringLiteral("KDeploymentInfo"),
          QStringLiteral("REPLACE INTO deployment_libs_info (id, name, path, is_default, version) VALUES (:id, :name, "
                         ":path, :is_default, :version)"),
          [&](KSafeSqlQuery& query) {
              query.bindValue(QStringLiteral(":id"), status.version.lib_version_id);
              query.bindValue(QStringLiteral(":name"), kdNotNull(package.name));
              query.bindValue(QStringLiteral(":path"), kdNotNull(path));
              query.bindValue(QStringLiteral(":is_default"), isDefault ? 1 : 0);
              query.bindValue(QStringLiteral(":version"), kdNotNull(package.version));
          },
          true);
}

void KDeploymentInfo::removeLib(int libVersionId)
{
    write("removeLib", QStringLiteral("KDeploymentInfo"), QStringLiteral("DELETE FROM deployment_libs_info WHERE id = :id"),
          [&](KSafeSqlQuery& query) { query.bindValue(QStringLiteral(":id"), libVersionId); }, true);
}

void KDeploymentInfo::clear()
{
    const auto none = [](KSafeSqlQuery&) {};
    if (write("clear", QStringLiteral("KDeploymentInfo"), QStringLiteral("DELETE FROM deployment_apps_info"), none, false))
        write("clear", QStringLiteral("KDeploymentInfo"), QStringLiteral("DELETE FROM deployment_libs_info"), none, false);
}

void KDeploymentInfo::setModified()
{
    // File times advance with the kernel's coarse clock: two writes within
    // one tick would carry the same time, and a reader that loaded between
    // them would miss the second. Each touch moves the time forward.
    struct stat st;
    const qint64 previous = ::stat(_lastUpdatedFilePath.constData(), &st) == 0 ? nanoseconds(st) : NoMarker;
    // The marker lies in the shared temporary directory: a file of the
    // daemon's own, never opened through a link or waited on as a FIFO.
    QString problem;
    const int fd = KFileUtils::openOwnFile(_lastUpdatedFilename, O_WRONLY | O_CREAT | O_TRUNC, 0644, &problem);
    if (fd < 0) {
        kDebugError(_log) << "Unable to open" << _lastUpdatedFilename << "for writing." << problem;
        return;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 stamp = std::max(qint64(now.tv_sec) * 1000000000 + now.tv_nsec, previous + 1);
    const struct timespec times[2] = {{time_t(stamp / 1000000000), long(stamp % 1000000000)},
                                      {time_t(stamp / 1000000000), long(stamp % 1000000000)}};
    ::futimens(fd, times);
    ::close(fd);
}
