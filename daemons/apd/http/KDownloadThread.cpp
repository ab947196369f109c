#include "KDownloadThread.h"

#include "KDCommon.h"
#include "KRequestEventLoop.h"
#include "KSystemProxy.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>

#include <memory>

namespace
{
bool isWebScheme(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

/// Sends one GET and runs the loop until its reply has finished.
void runRequest(KRequestEventLoop& loop, QNetworkAccessManager& manager, const QNetworkRequest& request,
                int inactivityPeriodMs)
{
    QNetworkReply* reply = manager.get(request);
    loop.setReply(reply);
    QTimer timer;
    KRequestEventLoop* target = &loop;
    QObject::connect(reply, &QNetworkReply::finished, target, [target] { target->quit(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, target, [target] { target->metaDataChanged(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, target,
                     [target](qint64 received, qint64 total) { target->downloadProgress(received, total); });
    QObject::connect(reply, &QNetworkReply::readyRead, target, [target] { target->readyRead(); });
    QObject::connect(reply, &QNetworkReply::errorOccurred, target,
                     [target](QNetworkReply::NetworkError err) { target->error(err); });
    QObject::connect(reply, &QNetworkReply::sslErrors, target,
                     [target](const QList<QSslError>& errors) { target->sslErrors(errors); });
    QObject::connect(&timer, &QTimer::timeout, target, [target] { target->timeout(); });
    timer.start(inactivityPeriodMs);
    if (!reply->isFinished())
        loop.exec();
    timer.stop();
}
} // namespace

KDownloadThread::KDownloadThread(const QString& url, const QString& targetDir, int downloadId)
    : KDownloadThread(url, targetDir, downloadId, Options())
{
}

KDownloadThread::KDownloadThread(const QString& url, const QString& targetDir, int downloadId, const Options& options)
    : _stopped(false), _url(url), _downloadId(downloadId), _targetDir(targetDir), _options(options), _loop(nullptr)
{
    if (!_targetDir.endsWith(QLatin1Char('/')) && !_targetDir.endsWith(QLatin1Char('\\')))
        _targetDir += QDir::separator();
}

KDownloadThread::~KDownloadThread()
{
    delete _loop.load();
}

void KDownloadThread::signalStop()
{
    if (KRequestEventLoop* loop = _loop.load())
        loop->signalStop();
    _stopped.store(true);
}

KDownloadResult KDownloadThread::getResult() const
{
    KRequestEventLoop* loop = _loop.load();
    return loop ? loop->getResult() : KDownloadResult();
}

void KDownloadThread::run()
{
    KRequestEventLoop* loop = new KRequestEventLoop(_targetDir, _options.allowSelfSigned);
    _loop.store(loop);
    QUrl current(_url, QUrl::TolerantMode);
    if (!isWebScheme(current)) {
        KDownloadResult result = loop->getResult();
        result.url = _url;
        result.status = DOWNLOAD_STATUS_ERROR;
        result.message = QStringLiteral("Only http and https URLs are downloaded: %1").arg(_url);
        loop->updateResult(result);
        KLOG(KD_LOG, KDebug::KERROR) << "Download" << _url << "error:" << result.message;
        return;
    }
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(current);
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        std::unique_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager);
        if (const QNetworkProxy* proxy = KSystemProxy::getForUrl(request.url())) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Using proxy"
                                        << QStringLiteral("%1:%2").arg(proxy->hostName(),
                                                                       QString::number(proxy->port()));
            manager->setProxy(*proxy);
        }
        runRequest(*loop, *manager, request, _options.inactivityPeriodMs);

        const QString redirect = loop->redirectUrl();
        if (redirect.isEmpty() || redirect == current.toString() || loop->isStopped())
            break;
        const QUrl next(redirect, QUrl::TolerantMode);
        QString refusal;
        if (!isWebScheme(next))
            refusal = QStringLiteral("Redirect to %1 refused: only http and https are followed").arg(redirect);
        else if (hop >= MaxRedirects)
            refusal = QStringLiteral("Too many redirects (more than %1)").arg(MaxRedirects);
        if (!refusal.isEmpty()) {
            KDownloadResult result = loop->getResult();
            result.status = DOWNLOAD_STATUS_ERROR;
            result.message = refusal;
            loop->updateResult(result);
            KLOG(KD_LOG, KDebug::KERROR) << "Download" << _url << "error:" << refusal;
            break;
        }
        current = next;
    }
    checkDigest();
}

void KDownloadThread::checkDigest()
{
    KRequestEventLoop* loop = _loop.load();
    KDownloadResult result = loop->getResult();
    if (_options.expectedSha256.isEmpty() || result.status != DOWNLOAD_STATUS_FINISHED)
        return;
    QFile file(result.path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = file.open(QIODevice::ReadOnly) && hash.addData(&file);
    file.close();
    const QByteArray actual = hash.result().toHex();
    if (read && actual == _options.expectedSha256.toLower())
        return;
    result.status = DOWNLOAD_STATUS_ERROR;
    result.message = read ? QStringLiteral("Checksum mismatch: expected %1, got %2")
                                .arg(QString::fromLatin1(_options.expectedSha256), QString::fromLatin1(actual))
                          : QStringLiteral("Cannot read %1 to check its checksum").arg(result.path);
    KLOG(KD_LOG, KDebug::KERROR) << "Download" << _url << "error:" << result.message;
    loop->deleteDownloadedFile(result.path);
    result.path.clear();
    loop->updateResult(result);
}

KDownloadResult KDownloadThread::doGet(QNetworkRequest request)
{
    request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    QNetworkAccessManager manager;
    const QNetworkProxy* proxy =
        KSystemProxy::get(request.url().scheme() == QLatin1String("https") ? KSystemProxy::HTTPS : KSystemProxy::HTTP);
    if (proxy)
        manager.setProxy(*proxy);
    KRequestEventLoop loop(QDir::tempPath(), false);
    runRequest(loop, manager, request, 60000);
    return loop.getResult();
}
