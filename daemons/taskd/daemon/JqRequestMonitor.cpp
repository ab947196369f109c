/*
 * Watches one QNetworkReply with four single-shot timers and turns whatever ends it early into one
 * recorded error kind and text. Progress signals from the reply set flags, and the timer handlers
 * read those flags to decide between letting the request go on and aborting it. The kind is
 * written before the reply is aborted, so the error signal raised by the abort cannot replace the
 * real cause. resetReply ends the watch, after which the recorded result stays in place.
 */
#include "JqRequestMonitor.h"

#include "JqLog.h"

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

// Sets the timers up but starts none of them here. A null reply is accepted: its signals are not
// connected, and the timer handlers return at once.
JqRequestMonitor::JqRequestMonitor(QNetworkReply* reply, qint64 connectionTimeout, qint64 jobLimit,
                                   qint64 readTimeout, qint64 writeTimeout, JQ_VALIDATE_SSL sslMode)
    : JqJobMonitor(jobLimit)
    , _reply(reply)
    , _connectionTimeout(connectionTimeout)
    , _readTimeout(readTimeout)
    , _writeTimeout(writeTimeout)
    , _sslMode(sslMode)
{
    _jobTimer.setSingleShot(true);
    _readTimer.setSingleShot(true);
    _writeTimer.setSingleShot(true);
    _connectionTimer.setSingleShot(true);
    _connectionTimer.setInterval(int(_connectionTimeout));
    _readTimer.setInterval(int(_readTimeout));
    QObject::connect(&_jobTimer, &QTimer::timeout, this, [this] { onJobTimer(); });
    if (_reply) {
        // The handles are kept so that resetReply can cut exactly these connections and leave
        // other listeners of the reply alone.
        _replyConnections << QObject::connect(_reply, &QNetworkReply::metaDataChanged, this, [this] { onMetaDataChanged(); })
                          << QObject::connect(_reply, &QNetworkReply::downloadProgress, this,
                                              [this](qint64 a, qint64 b) { onDownloadProgress(a, b); })
                          << QObject::connect(_reply, &QNetworkReply::uploadProgress, this,
                                              [this](qint64 a, qint64 b) { onUploadProgress(a, b); })
                          << QObject::connect(_reply, &QNetworkReply::errorOccurred,
                                              this, [this](QNetworkReply::NetworkError code) { onError(code); })
                          << QObject::connect(_reply, &QNetworkReply::sslErrors, this,
                                              [this](const QList<QSslError>& errors) { onSslErrors(errors); });
    }
    QObject::connect(&_readTimer, &QTimer::timeout, this, [this] { onReadTimer(); });
    QObject::connect(&_writeTimer, &QTimer::timeout, this, [this] { onWriteTimer(); });
    QObject::connect(&_connectionTimer, &QTimer::timeout, this, [this] { onConnectionTimer(); });
}

JqRequestMonitor::~JqRequestMonitor() = default;

// A job limit of zero or less means no limit, so the base class is not asked to start its timing.
void JqRequestMonitor::startTimings()
{
    if (_jobLimit > 0)
        JqJobMonitor::startTimings();
}

// Needs a non-null reply, which the timer handlers check first. Kind and flag must be set before
// abort(), because abort() emits errorOccurred and onError runs while the call is still in
// progress.
void JqRequestMonitor::abortAs(int kind)
{
    _errorKind = kind;
    _aborted = true;
    _reply->abort();
}

void JqRequestMonitor::onJobTimer()
{
    if (!_reply || _reply->isFinished())
        return;
    KLOG(JQ, KDebug::KWARNING) << "request for" << _reply->url().toString() << "has exceeded the job timeout";
    abortAs(JobTimeout);
}

void JqRequestMonitor::onWriteTimer()
{
    // A single upload progress signal at any time before the timeout is enough to pass; the timer
    // is not armed again.
    if (!_reply || _reply->isFinished() || _uploadProgress)
        return;
    KLOG(JQ, KDebug::KWARNING) << "request for" << _reply->url().toString() << "has exceeded the write timeout";
    abortAs(WriteTimeout);
}

void JqRequestMonitor::onConnectionTimer()
{
    if (!_reply || _reply->isFinished() || _metaDataReceived)
        return;
    KLOG(JQ, KDebug::KWARNING) << "request for" << _reply->url().toString() << "has exceeded the connection timeout of"
                               << _connectionTimer.interval();
    abortAs(ConnectionTimeout);
}

void JqRequestMonitor::onReadTimer()
{
    if (!_reply || _reply->isFinished())
        return;
    // Data seen since the last check buys one more full interval, so a stall is noticed after one
    // to two timeouts. With 30 s, data arriving at 1 s and then nothing, the check at 30 s clears
    // the flag and the one at 60 s aborts.
    if (_downloadProgress) {
        _downloadProgress = false;
        _readTimer.start(int(_readTimeout));
        return;
    }
    KLOG(JQ, KDebug::KWARNING) << "request for" << _reply->url().toString() << "has exceeded the read timeout";
    abortAs(ReadTimeout);
}

void JqRequestMonitor::onMetaDataChanged()
{
    // The signal can come more than once for a reply; only the first ends the connection phase and
    // starts the write timer.
    if (!_reply || _metaDataReceived)
        return;
    KLOG(JQ, KDebug::KDBG2) << "JqRequestMonitor::onMetaDataChanged for url" << _reply->url().toString();
    _metaDataReceived = true;
    _connectionTimer.stop();
    _writeTimer.start(int(_writeTimeout));
}

void JqRequestMonitor::onUploadProgress(qint64, qint64)
{
    _uploadProgress = true;
}

void JqRequestMonitor::onDownloadProgress(qint64, qint64)
{
    // The kind is already SslError here, so the reply is aborted directly and the text stored by
    // onSslErrors survives.
    if (_errorKind == SslError && _reply) {
        _aborted = true;
        _reply->abort();
    }
    _downloadProgress = true;
}

void JqRequestMonitor::onError(QNetworkReply::NetworkError)
{
    if (!_reply)
        return;
    KLOG(JQ, KDebug::KDBG2) << "JqRequestMonitor::onError for url" << _reply->url().toString() << _reply->errorString();
    // An abort of our own raises this too; the first error is the one kept.
    if (!_aborted && _errorKind == NoError) {
        _errorKind = NetworkError;
        _errorText = _reply->errorString();
    }
}

void JqRequestMonitor::onSslErrors(const QList<QSslError>& errors)
{
    if (!_reply)
        return;
    KLOG(JQ, KDebug::KDBG2) << "JqRequestMonitor::onSslErrors for url" << _reply->url().toString();
    const QStringList names = _reply->sslConfiguration().peerCertificate().subjectInfo(QSslCertificate::CommonName);
    for (const QSslError& error : errors)
        if (error.error() == QSslError::HostNameMismatch)
            KLOG(JQ, KDebug::KDBG3) << "JqRequestMonitor::onSslErrors backend certificate host name is"
                                    << names.join(QLatin1Char(','));
    const QString first = errors.isEmpty() ? QString() : errors.first().errorString();
    if (_sslMode == JQ_VALIDATE_SSL_IGNORE) {
        KLOG(JQ, KDebug::KDBG2) << "Will ignore ssl errors. Got:" << first;
        // Qt honours this only when it is called while the sslErrors signal is being handled;
        // otherwise the handshake fails.
        _reply->ignoreSslErrors();
        return;
    }
    // Only the first refusal counts; later network errors keep it.
    if (_errorKind == NoError || _errorKind == NetworkError) {
        _errorKind = SslError;
        _errorText = first;
    }
    KLOG(JQ, KDebug::KDBG1) << "ssl error:" << _reply->url().toString() << ":" << _errorText;
}

// Lets go of the reply without aborting or deleting it. The timers lose their handlers too, so
// this object cannot watch another request afterwards.
void JqRequestMonitor::resetReply()
{
    for (const QMetaObject::Connection& connection : qAsConst(_replyConnections))
        QObject::disconnect(connection);
    _replyConnections.clear();
    _reply = nullptr;
    _readTimer.disconnect(this);
    _writeTimer.disconnect(this);
    _jobTimer.disconnect(this);
    _connectionTimer.disconnect(this);
    _readTimer.stop();
    _writeTimer.stop();
    _jobTimer.stop();
    _connectionTimer.stop();
}
