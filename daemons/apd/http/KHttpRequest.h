#ifndef KHTTPREQUEST_H
#define KHTTPREQUEST_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>

#include <memory>

class KHttpRequestEventLoop;

/// One HTTP GET, synchronous on the calling thread (whose events are served
/// meanwhile): follows up to 10 redirects to http or https targets, applies
/// the SSL policy (full validation unless self-signed certificates are
/// allowed) and ends each hop that has not finished within the time limit.
/// Used by one thread at a time.
class KHttpRequest : public QNetworkAccessManager
{
public:
    static constexpr int MaxRedirects = 10;

    KHttpRequest();
    ~KHttpRequest() override;

    /// The finished reply of the last request sent; owned by this manager,
    /// the caller disposes of it. When the redirects were refused or too
    /// many, `lastError` says why and the reply is the last one received.
    QNetworkReply* get(QNetworkRequest& request, KDebug::StreamId stream);

    /// Off by default: a self-signed server certificate ends the request.
    void setAllowSelfSigned(bool allow) { _allowSelfSigned = allow; }
    /// Milliseconds a hop may take; 30000 by default.
    void setTimeLimitMs(int ms) { _timeLimitMs = ms; }
    /// Why the redirects of the last get were not followed; empty otherwise.
    const QString& lastError() const { return _lastError; }

private:
    std::unique_ptr<KHttpRequestEventLoop> _loop;
    bool _allowSelfSigned = false;
    int _timeLimitMs = 30000;
    QString _lastError;
};

#endif // KHTTPREQUEST_H
