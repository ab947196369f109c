#ifndef KHTTPREQUESTEVENTLOOP_H
#define KHTTPREQUESTEVENTLOOP_H

#include "KDebug.h"

#include <QtCore/QEventLoop>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslError>

/// The local loop `KHttpRequest::get` runs until one reply has finished: it
/// notes a redirect (and ends that reply), applies the SSL policy and ends a
/// reply that has not finished within the request's time limit.
class KHttpRequestEventLoop : public QEventLoop
{
public:
    /// The reply is not owned.
    KHttpRequestEventLoop(QNetworkReply* reply, KDebug::StreamId stream, bool allowSelfSigned);

    void quit();
    void metaDataChanged();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void error(QNetworkReply::NetworkError err);
    void sslErrors(const QList<QSslError>& errors);
    void timeout();

    /// The redirection target the reply announced, resolved against its URL;
    /// empty when there was none.
    const QString& redirectUrl() const { return _redirectUrl; }

    /// Whether every error is a self-signed certificate (in the chain).
    static bool onlySelfSigned(const QList<QSslError>& errors);

private:
    QNetworkReply* _reply;
    QString _redirectUrl;
    KDebug::StreamId _stream;
    bool _allowSelfSigned;
};

#endif // KHTTPREQUESTEVENTLOOP_H
