#ifndef KSYSTEMPROXY_H
#define KSYSTEMPROXY_H

#include <QtNetwork/QNetworkProxy>

class QUrl;

/// The proxy of outgoing HTTP requests, from the environment variables
/// "HTTP_PROXY" and "HTTPS_PROXY". Each is read until it first gives a valid
/// URL; that proxy is kept for the life of the process. Thread-safe.
class KSystemProxy
{
public:
    enum type
    {
        HTTP = 0,
        HTTPS = 1
    };

    /// The proxy of the variable, or null when it is unset or no valid URL.
    static const QNetworkProxy* get(type which);
    /// No proxy (null) for "localhost" in any case and for "127.0.0.1"; the
    /// "http" scheme takes HTTP_PROXY, every other scheme HTTPS_PROXY.
    static const QNetworkProxy* getForUrl(const QUrl& url);

private:
    KSystemProxy() = delete;
};

#endif // KSYSTEMPROXY_H
