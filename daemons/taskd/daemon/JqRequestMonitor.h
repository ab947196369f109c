#ifndef JQREQUESTMONITOR_H
#define JQREQUESTMONITOR_H

#include "JqJobMonitor.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslError>

/// How certificate errors of a job's request are treated: 2 ignores them,
/// every other value verifies.
enum JQ_VALIDATE_SSL { JQ_VALIDATE_SSL_DEFAULT = 0, JQ_VALIDATE_SSL_VERIFY = 1, JQ_VALIDATE_SSL_IGNORE = 2 };

/// Watches one HTTP or HTTPS job request of the execution thread: aborts it
/// over its job time limit, when the answer stalls after its headers
/// without any upload reported, or on a certificate error when those are
/// verified. Never touches the reply after resetReply().
class JqRequestMonitor : public JqJobMonitor
{
public:
    JqRequestMonitor(QNetworkReply* reply, qint64 connectionTimeout, qint64 jobLimit, qint64 readTimeout,
                     qint64 writeTimeout, JQ_VALIDATE_SSL sslMode);
    ~JqRequestMonitor() override;

    void onReadTimer();
    void onDownloadProgress(qint64 received, qint64 total);
    void onUploadProgress(qint64 sent, qint64 total);
    void onError(QNetworkReply::NetworkError code);
    void onSslErrors(const QList<QSslError>& errors);
    void onMetaDataChanged();
    void onConnectionTimer();
    /// Detaches the monitor from its reply and its timers for good.
    void resetReply();
    void onWriteTimer();
    void onJobTimer() override;

    /// The job limit is started only when it is above 0: a job without a
    /// time limit is not timed out by its monitor.
    void startTimings();

private:
    void abortAs(int kind);

    QNetworkReply* _reply;
    bool _downloadProgress = false;
    QTimer _readTimer;
    QTimer _writeTimer;
    QTimer _connectionTimer;
    bool _metaDataReceived = false;
    qint64 _connectionTimeout;
    bool _uploadProgress = false;
    qint64 _readTimeout;
    qint64 _writeTimeout;
    JQ_VALIDATE_SSL _sslMode;
    QList<QMetaObject::Connection> _replyConnections;
};

#endif // JQREQUESTMONITOR_H
