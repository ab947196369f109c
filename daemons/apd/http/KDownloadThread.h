#ifndef KDOWNLOADTHREAD_H
#define KDOWNLOADTHREAD_H

#include "KDownloadResult.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <atomic>

class KRequestEventLoop;
class QNetworkRequest;

/// Downloads one package file into "<downloads>/<host>/<name>", one request
/// per redirect hop (at most 10, http and https only), through the system
/// proxy. The owner polls `getResult`, may ask for a stop, and deletes the
/// thread once it has ended. A download with an expected SHA-256 finishes only
/// when the file's digest matches: a package that may be deployed is the one
/// that was meant.
class KDownloadThread : public QThread
{
public:
    static constexpr int DOWNLOAD_STATUS_PENDING = 0;
    static constexpr int DOWNLOAD_STATUS_STARTED = 1;
    static constexpr int DOWNLOAD_STATUS_ERROR = 2;
    static constexpr int DOWNLOAD_STATUS_FINISHED = 3;

    static constexpr int MaxRedirects = 10;

    struct Options
    {
        /// Off by default: a self-signed server certificate fails the download.
        bool allowSelfSigned = false;
        /// Hex SHA-256 the file must have; none when empty.
        QByteArray expectedSha256;
        /// Period of the inactivity check (ms).
        int inactivityPeriodMs = 60000;
    };

    /// Not started; the owner starts it.
    KDownloadThread(const QString& url, const QString& targetDir, int downloadId);
    KDownloadThread(const QString& url, const QString& targetDir, int downloadId, const Options& options);
    ~KDownloadThread() override;

    /// Called from the owner's thread.
    void signalStop();
    /// A copy of the current result; empty before the download began.
    KDownloadResult getResult() const;

    /// The one-shot form: one request, no redirect followed, into the system's
    /// temporary directory.
    static KDownloadResult doGet(QNetworkRequest request);

    std::atomic<bool> _stopped;
    const QString _url;
    const int _downloadId;

protected:
    void run() override;

private:
    void checkDigest();

    QString _targetDir;
    Options _options;
    std::atomic<KRequestEventLoop*> _loop;
};

#endif // KDOWNLOADTHREAD_H
