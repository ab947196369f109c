#include "KHttpRequest.h"

#include "KHttpRequestEventLoop.h"

#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>

KHttpRequest::KHttpRequest() : QNetworkAccessManager(nullptr) {}

KHttpRequest::~KHttpRequest() = default;

QNetworkReply* KHttpRequest::get(QNetworkRequest& request, KDebug::StreamId stream)
{
    _lastError.clear();
    for (int hop = 0;; ++hop) {
        KLOG(stream, KDebug::KDBG2) << "KHttpRequest::get" << request.url().toString();
        if (request.url().toString().startsWith(QLatin1String("https")))
            request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        moveToThread(QThread::currentThread());
        QNetworkReply* reply = QNetworkAccessManager::get(request);

        QTimer timer;
        _loop.reset(new KHttpRequestEventLoop(reply, stream, _allowSelfSigned));
        KHttpRequestEventLoop* loop = _loop.get();
        QObject::connect(reply, &QNetworkReply::finished, loop, [loop] { loop->quit(); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, loop, [loop] { loop->metaDataChanged(); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, loop,
                         [loop](qint64 received, qint64 total) { loop->downloadProgress(received, total); });
        QObject::connect(reply, &QNetworkReply::errorOccurred, loop,
                         [loop](QNetworkReply::NetworkError err) { loop->error(err); });
        QObject::connect(reply, &QNetworkReply::sslErrors, loop,
                         [loop](const QList<QSslError>& errors) { loop->sslErrors(errors); });
        QObject::connect(&timer, &QTimer::timeout, loop, [loop] { loop->timeout(); });
        timer.start(_timeLimitMs);
        if (!reply->isFinished())
            loop->exec();
        timer.stop();

        if (loop->redirectUrl().isEmpty())
            return reply;
        const QUrl target(loop->redirectUrl(), QUrl::TolerantMode);
        // A chain that never ends, or one that leaves the web, is not followed.
        if (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")) {
            _lastError = QStringLiteral("Redirect to %1 refused: only http and https are followed").arg(target.toString());
        } else if (hop >= MaxRedirects) {
            _lastError = QStringLiteral("Too many redirects (more than %1) from %2").arg(MaxRedirects).arg(reply->url().toString());
        }
        if (!_lastError.isEmpty()) {
            KLOG(stream, KDebug::KERROR) << _lastError;
            return reply;
        }
        reply->deleteLater();
        request.setUrl(target);
    }
}
