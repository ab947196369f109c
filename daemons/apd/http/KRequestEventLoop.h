#ifndef KREQUESTEVENTLOOP_H
#define KREQUESTEVENTLOOP_H

#include "KDownloadResult.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslError>

#include <atomic>

/// The loop of one package download, living in its download thread: it
/// names and renames the target file, writes the body as it arrives, keeps
/// the progress, notes redirects, takes a file name from Content-Disposition,
/// ends a transfer that makes no progress and decides the outcome. The owner
/// reads the result and asks for a stop from its own thread.
class KRequestEventLoop : public QEventLoop
{
public:
    /// `baseDir` holds the per-host directories of the downloads.
    KRequestEventLoop(const QString& baseDir, bool allowSelfSigned);

    /// Takes the next request's reply (not owned).
    void setReply(QNetworkReply* reply);
    /// "<base>/<host>/<text after the last '/'>", absolute; the working
    /// directory when the URL names no file (logged).
    QString filenameFromUrl(const QString& url) const;
    /// Renames the target within its directory (a quoted name loses its
    /// quotes, directories are dropped); a file already open is deleted.
    void doUpdateNewFilename(const QString& name);
    /// The name a Content-Disposition header gives: everything after its
    /// last "filename="; empty when it names none.
    static QString fileNameFromContentDisposition(const QString& header);
    /// Not empty, "." or "..", and without separators or NUL.
    static bool isPlainComponent(const QString& text);
    /// The file the next data goes to.
    void setTargetFile(const QString& path);
    /// Removes the file and its directory when that is then empty.
    void deleteDownloadedFile(const QString& path);

    KDownloadResult getResult() const;
    void updateResult(const KDownloadResult& result);
    /// Winds the download down: the current reply is aborted (at once on the
    /// loop's own thread, else when that thread next handles events).
    void signalStop();
    bool isStopped() const { return _stopped.load(); }

    void quit();
    void metaDataChanged();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void readyRead();
    void error(QNetworkReply::NetworkError err);
    void sslErrors(const QList<QSslError>& errors);
    void timeout();

    /// The redirection target of the latest reply, resolved against its URL.
    const QString& redirectUrl() const { return _redirectUrl; }
    /// Marks the download failed with `message` and stops it.
    void fail(const QString& message);

private:
    void abortReply();
    /// Opens the target file for the body, replacing an older one; false
    /// (and the download failed) when it cannot.
    bool openTargetFile();

    QNetworkReply* _reply = nullptr;
    QString _baseDir;
    bool _allowSelfSigned;
    mutable QMutex _mutex;
    KDownloadResult _result;
    QFile _file;
    QString _contentDisposition;
    std::atomic<bool> _stopped;
    qint64 _lastDownloaded = 0;
    /// Bytes of the current reply written to the file.
    qint64 _hopBytes = 0;
    QString _redirectUrl;
};

#endif // KREQUESTEVENTLOOP_H
