#include "KRequestEventLoop.h"

#include "KDCommon.h"
#include "KDownloadThread.h"
#include "KHttpRequestEventLoop.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <mutex>

namespace
{
std::mutex progressLock;
QDateTime lastUpdate;

qint64 nowSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}
} // namespace

KRequestEventLoop::KRequestEventLoop(const QString& baseDir, bool allowSelfSigned)
    : QEventLoop(nullptr), _baseDir(baseDir), _allowSelfSigned(allowSelfSigned), _stopped(false)
{
}

KDownloadResult KRequestEventLoop::getResult() const
{
    QMutexLocker guard(&_mutex);
    return _result;
}

void KRequestEventLoop::updateResult(const KDownloadResult& result)
{
    QMutexLocker guard(&_mutex);
    _result = result;
}

void KRequestEventLoop::signalStop()
{
    _stopped.store(true);
    if (QThread::currentThread() == thread())
        abortReply();
    else
        QMetaObject::invokeMethod(this, [this] { abortReply(); }, Qt::QueuedConnection);
}

void KRequestEventLoop::abortReply()
{
    if (_reply && _reply->isRunning())
        _reply->abort();
}

void KRequestEventLoop::fail(const QString& message)
{
    KDownloadResult result = getResult();
    result.status = KDownloadThread::DOWNLOAD_STATUS_ERROR;
    result.message = message;
    updateResult(result);
    signalStop();
}

void KRequestEventLoop::setReply(QNetworkReply* reply)
{
    _reply = reply;
    _hopBytes = 0;
    const QString url = reply->url().toString();
    const QString path = filenameFromUrl(url);
    KDownloadResult result = getResult();
    if (result.url.isEmpty())
        result.url = url;
    result.downloaded = 0;
    result.total = 0;
    result.message.clear();
    result.path = path;
    result.startTime = nowSeconds();
    result.status = KDownloadThread::DOWNLOAD_STATUS_STARTED;
    updateResult(result);
    KLOG(KD_LOG, KDebug::KDBG1) << "Downloading" << url;
    setTargetFile(path);
}

QString KRequestEventLoop::filenameFromUrl(const QString& url) const
{
    const int slash = url.lastIndexOf(QLatin1Char('/'));
    const QString host = QUrl(url, QUrl::TolerantMode).host(QUrl::FullyDecoded);
    const QString name = slash > 0 ? url.mid(slash + 1) : QString();
    QString path;
    // Host and name become path components: neither may climb out of the
    // downloads directory.
    if (slash > 0 && slash != url.size() - 1 && isPlainComponent(host) && isPlainComponent(name)) {
        path = QDir::toNativeSeparators(_baseDir + QLatin1Char('/') + host + QLatin1Char('/') + name);
    } else {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot resolve filename of url" << url;
    }
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

bool KRequestEventLoop::isPlainComponent(const QString& text)
{
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..")
           && !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\')) && !text.contains(QChar(0));
}

QString KRequestEventLoop::fileNameFromContentDisposition(const QString& header)
{
    static const QRegularExpression pattern(QStringLiteral(".*filename=(.+)"));
    const QRegularExpressionMatch match = pattern.match(header);
    return match.hasMatch() ? match.captured(1) : QString();
}

void KRequestEventLoop::setTargetFile(const QString& path)
{
    _file.setFileName(path);
}

void KRequestEventLoop::doUpdateNewFilename(const QString& name)
{
    QString text = name;
    if (text.startsWith(QLatin1Char('"')) || text.startsWith(QLatin1Char('\'')))
        text = text.mid(1, text.size() - 2);
    const QString last = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    // A name must stay a file inside the per-host directory.
    if (!isPlainComponent(last))
        return;
    const QString newPath =
        QDir::toNativeSeparators(QFileInfo(_file.fileName()).absolutePath() + QDir::separator() + last);
    if (_file.isOpen()) {
        KLOG(KD_LOG, KDebug::KDBG2) << "Closing" << _file.fileName() << "because of content disposition header";
        _file.close();
        deleteDownloadedFile(_file.fileName());
    }
    _file.setFileName(newPath);
    KDownloadResult result = getResult();
    result.path = newPath;
    updateResult(result);
    KLOG(KD_LOG, KDebug::KDBG1) << "Download path is now" << newPath;
}

void KRequestEventLoop::deleteDownloadedFile(const QString& path)
{
    if (path.isEmpty())
        return;
    QFile::remove(path);
    // Only an empty per-host directory goes; rmdir refuses any other.
    const QString directory = QFileInfo(path).absolutePath();
    if (QDir::cleanPath(directory) != QDir::cleanPath(_baseDir))
        QDir().rmdir(directory);
}

void KRequestEventLoop::metaDataChanged()
{
    KLOG(KD_LOG, KDebug::KDBG3) << "At KRequestEventLoop::metaDataChanged";
    const QUrl target = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    _redirectUrl = target.isEmpty() ? QString() : _reply->url().resolved(target).toString();
    if (!_redirectUrl.isEmpty())
        doUpdateNewFilename(filenameFromUrl(_redirectUrl));
    if (!_contentDisposition.isEmpty())
        return;
    _contentDisposition = kdUtf8UpToNul(_reply->rawHeader("Content-Disposition"));
    if (_contentDisposition.isEmpty())
        return;
    KLOG(KD_LOG, KDebug::KDBG1) << "Content disposition header for" << _reply->url().toString() << "is"
                                << _contentDisposition;
    const QString name = fileNameFromContentDisposition(_contentDisposition);
    if (!name.isEmpty())
        doUpdateNewFilename(name);
}

bool KRequestEventLoop::openTargetFile()
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Opening" << _file.fileName() << "for write";
    QDir().mkpath(QFileInfo(_file.fileName()).absolutePath());
    if (_file.exists() && !_file.remove()) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot clear" << _file.fileName() << "for download";
        fail(QStringLiteral("Cannot clear %1 for download").arg(_file.fileName()));
        return false;
    }
    if (!_file.open(QIODevice::WriteOnly)) {
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot create" << _file.fileName() << "for download";
        fail(QStringLiteral("Cannot create %1 for download").arg(_file.fileName()));
        return false;
    }
    return true;
}

void KRequestEventLoop::readyRead()
{
    const QByteArray data = _reply->readAll();
    if (_stopped.load())
        return;
    if (!_file.isOpen() && !openTargetFile())
        return;
    if (_file.write(data) != data.size() || !_file.flush()) {
        // A short write (a full disk) would leave a damaged package behind.
        KLOG(KD_LOG, KDebug::KERROR) << "Cannot write" << _file.fileName() << ":" << _file.errorString();
        fail(QStringLiteral("Cannot write %1: %2").arg(_file.fileName(), _file.errorString()));
        return;
    }
    // Qt holds progress reports back while data comes quickly; the bytes on
    // disk count as progress too, for the owner and for the stall check.
    _hopBytes += data.size();
    KDownloadResult result = getResult();
    if (_hopBytes > result.downloaded) {
        result.downloaded = _hopBytes;
        if (result.total == 0) {
            const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
            result.total = length.isValid() ? length.toLongLong() : -1;
        }
        updateResult(result);
    }
}

void KRequestEventLoop::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    {
        std::lock_guard<std::mutex> guard(progressLock);
        const QDateTime now = QDateTime::currentDateTime();
        if (lastUpdate.isNull())
            lastUpdate = now;
        if (lastUpdate.secsTo(now) >= 2) {
            KLOG(KD_LOG, KDebug::KDBG3) << "At KRequestEventLoop::downloadProgress" << bytesReceived << "of"
                                        << bytesTotal;
            lastUpdate = now;
        }
    }
    if (_stopped.load())
        return;
    KDownloadResult result = getResult();
    result.downloaded = bytesReceived;
    result.total = bytesTotal;
    updateResult(result);
}

void KRequestEventLoop::timeout()
{
    KDownloadResult result = getResult();
    if (result.downloaded != _lastDownloaded) {
        _lastDownloaded = result.downloaded;
        return;
    }
    KLOG(KD_LOG, KDebug::KERROR) << "Download" << _reply->url().toString() << "error: No network activity";
    fail(QStringLiteral("No network activity"));
}

void KRequestEventLoop::error(QNetworkReply::NetworkError err)
{
    if (err == QNetworkReply::OperationCanceledError)
        return;
    KLOG(KD_LOG, KDebug::KERROR) << "Download" << _reply->url().toString() << "error:" << _reply->errorString();
    fail(_reply->errorString());
}

void KRequestEventLoop::sslErrors(const QList<QSslError>& errors)
{
    KLOG(KD_LOG, KDebug::KDBG3) << "At KRequestEventLoop::sslErrors";
    if (errors.isEmpty())
        return;
    if (_allowSelfSigned && KHttpRequestEventLoop::onlySelfSigned(errors)) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Ignored ssl error:" << int(errors.last().error()) << errors.last().errorString();
        _reply->ignoreSslErrors();
        return;
    }
    KDownloadResult result = getResult();
    QString message = result.message;
    for (const QSslError& e : errors) {
        if (!message.isEmpty())
            message += QLatin1Char(',');
        message += e.errorString();
    }
    KLOG(KD_LOG, KDebug::KERROR) << "Download" << _reply->url().toString() << "error" << int(errors.last().error())
                                 << ":" << message;
    fail(message);
}

void KRequestEventLoop::quit()
{
    KLOG(KD_LOG, KDebug::KDBG3) << "At KRequestEventLoop::quit";
    const int code = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An answer without a body brought no data to open the file with: a
    // finished download still has its file, empty.
    if (code == 200 && !_stopped.load() && _hopBytes == 0 && !_file.isOpen())
        openTargetFile();
    KLOG(KD_LOG, KDebug::KDBG2) << "Closing" << _file.fileName();
    _file.close();
    KDownloadResult result = getResult();
    KLOG(KD_LOG, KDebug::KDBG3) << "Http request returned with status" << code;
    if (_stopped.load()) {
        KLOG(KD_LOG, KDebug::KDBG2) << "Deleting" << result.path << "because download was aborted";
        deleteDownloadedFile(result.path);
    } else if (code == 200) {
        KLOG(KD_LOG, KDebug::KDBG2) << "Finished download of " << result.url;
        result.status = KDownloadThread::DOWNLOAD_STATUS_FINISHED;
    } else {
        if (result.message.isEmpty())
            result.message = _reply->errorString();
        result.status = KDownloadThread::DOWNLOAD_STATUS_ERROR;
        if (!result.path.isEmpty()) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Deleting" << result.path << "because of an error";
            deleteDownloadedFile(result.path);
            result.path.clear();
        }
    }
    updateResult(result);
    QEventLoop::quit();
}
