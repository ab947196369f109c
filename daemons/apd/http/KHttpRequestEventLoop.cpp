#include "KHttpRequestEventLoop.h"

#include <QtCore/QDateTime>

#include <mutex>

namespace
{
std::mutex progressLock;
QDateTime lastUpdate;
} // namespace

KHttpRequestEventLoop::KHttpRequestEventLoop(QNetworkReply* reply, KDebug::StreamId stream, bool allowSelfSigned)
    : QEventLoop(nullptr), _reply(reply), _stream(stream), _allowSelfSigned(allowSelfSigned)
{
}

void KHttpRequestEventLoop::quit()
{
    KLOG(_stream, KDebug::KDBG3) << "At KHttpRequestEventLoop::quit";
    QEventLoop::quit();
}

void KHttpRequestEventLoop::metaDataChanged()
{
    const QUrl target = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    _redirectUrl = target.isEmpty() ? QString() : _reply->url().resolved(target).toString();
    if (_redirectUrl.isEmpty())
        return;
    KLOG(_stream, KDebug::KDBG2) << "KHttpRequest::metaDataChanged received a redirection from"
                                 << _reply->url().toString() << "to" << _redirectUrl;
    _reply->abort();
}

void KHttpRequestEventLoop::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    std::lock_guard<std::mutex> guard(progressLock);
    const QDateTime now = QDateTime::currentDateTime();
    if (lastUpdate.isNull())
        lastUpdate = now;
    if (lastUpdate.secsTo(now) < 2)
        return;
    KLOG(_stream, KDebug::KDBG3) << "At KHttpRequestEventLoop::downloadProgress" << bytesReceived << "of" << bytesTotal;
    lastUpdate = now;
}

void KHttpRequestEventLoop::error(QNetworkReply::NetworkError)
{
    // The error stays on the reply for the caller.
}

bool KHttpRequestEventLoop::onlySelfSigned(const QList<QSslError>& errors)
{
    if (errors.isEmpty())
        return false;
    for (const QSslError& e : errors)
        if (e.error() != QSslError::SelfSignedCertificate && e.error() != QSslError::SelfSignedCertificateInChain)
            return false;
    return true;
}

void KHttpRequestEventLoop::sslErrors(const QList<QSslError>& errors)
{
    KLOG(_stream, KDebug::KDBG3) << "At KHttpRequestEventLoop::sslErrors";
    if (_allowSelfSigned && onlySelfSigned(errors)) {
        KLOG(_stream, KDebug::KDBG1) << "Ignored ssl error:" << int(errors.last().error()) << errors.last().errorString();
        _reply->ignoreSslErrors();
        return;
    }
    _reply->abort();
}

void KHttpRequestEventLoop::timeout()
{
    KLOG(_stream, KDebug::KERROR) << _reply->url().toString() << "error: No network activity";
    _reply->abort();
}
