/*
 * Chooses a proxy by the scheme and host of a URL and builds each proxy object from its
 * environment variable on first need. A filled cache is read without locking; a lookup that finds
 * it empty goes through one mutex shared by both caches.
 */
#include "KSystemProxy.h"

#include <QtCore/QUrl>

#include <atomic>
#include <mutex>

namespace
{
std::mutex fillLock;
std::atomic<const QNetworkProxy*> httpProxy(nullptr);
std::atomic<const QNetworkProxy*> httpsProxy(nullptr);
} // namespace

const QNetworkProxy* KSystemProxy::get(type which)
{
    std::atomic<const QNetworkProxy*>& cache = which == HTTP ? httpProxy : httpsProxy;
    if (const QNetworkProxy* proxy = cache.load())
        return proxy;
    std::lock_guard<std::mutex> guard(fillLock);
    // Another thread may have filled the cache while this one waited for the lock; without this
    // second look both would build a proxy.
    if (const QNetworkProxy* proxy = cache.load())
        return proxy;
    const char* variable = which == HTTP ? "HTTP_PROXY" : "HTTPS_PROXY";
    if (!qEnvironmentVariableIsSet(variable))
        return nullptr;
    // A URL that names no port gives a proxy on port 80.
    const QUrl url(QString::fromLatin1(qgetenv(variable)), QUrl::TolerantMode);
    if (!url.isValid())
        return nullptr;
    // Kept for the life of the process: callers hold the pointer.
    const QNetworkProxy* proxy =
        new QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), quint16(url.port(80)),
                          url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    // Stored only once fully built, since get() reads the pointer without the lock.
    cache.store(proxy);
    return proxy;
}

const QNetworkProxy* KSystemProxy::getForUrl(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyDecoded);
    if (host == QLatin1String("127.0.0.1") || host.toLower() == QLatin1String("localhost"))
        return nullptr;
    return get(url.scheme() == QLatin1String("http") ? HTTP : HTTPS);
}
