#ifndef KDDOWNLOADS_H
#define KDDOWNLOADS_H

#include "KDDownloadJob.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

class KDeplTask;

/// The package downloads of the deployment engine: DOWNLOAD_FILE starts one
/// job per row of `deployment_downloads`, CANCEL_DOWNLOAD_FILE stops it, and
/// the main loop's `updateDownloadData` copies each job's progress into its
/// row and collects at most one ended job per call (a cancelled one loses its
/// partial file and its row). Rows are updated by their download id, and a
/// second download for an id whose job is still held is refused.
class KDDownloads
{
public:
    /// `tempDir`: the daemon's temporary directory; files go to its "downloads".
    KDDownloads(const QString& tempDir, KDDownloadJobFactory factory);
    /// Stops and collects every job still held.
    ~KDDownloads();
    KDDownloads(const KDDownloads&) = delete;
    KDDownloads& operator=(const KDDownloads&) = delete;

    /// Throws KException on database errors and when the download folder
    /// cannot be made the daemon's own.
    void downloadFile(const KDeplTask& task, KDbConnectionPtr connection);
    void cancelDownloadFile(const KDeplTask& task, KDbConnectionPtr connection);
    /// Once per pass of the main loop; throws KException on database errors.
    void updateDownloadData(KDbConnectionPtr connection);

    void updateDownloadStatus(KDbConnectionPtr connection, qint64 id, const KDDownloadJob::State& state);
    /// True when exactly one row was deleted.
    bool deleteDownloadStatus(KDbConnectionPtr connection, qint64 id);

    /// Whether a job is still running (command-line mode waits for them).
    bool hasRunningDownloads() const;
    QString downloadDir() const { return _downloadDir; }

private:
    static qint64 downloadId(const KDeplTask& task);
    void logProgress(const KDDownloadJob::State& state) const;

    QString _downloadDir;
    KDDownloadJobFactory _factory;
    QMap<qint64, KDDownloadJob*> _downloads;
    mutable QMutex _mutex;
};

#endif // KDDOWNLOADS_H
