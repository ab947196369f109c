#ifndef KDDOWNLOADJOB_H
#define KDDOWNLOADJOB_H

#include "KDownloadResult.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

/// One package download running beside the daemon's main thread, as the
/// downloads task sees it: the package download thread implements it.
class KDDownloadJob
{
public:
    /// A snapshot of the download: what its row of `deployment_downloads` shows
    /// (status 0 not started, 1 downloading, 2 failed, 3 finished).
    typedef KDownloadResult State;

    virtual ~KDDownloadJob() = default;

    virtual void start() = 0;
    /// Taken under the job's own guard: callable from any thread.
    virtual State result() const = 0;
    virtual bool isRunning() const = 0;
    /// Asks the download to stop; returns at once.
    virtual void signalStop() = 0;
    virtual bool stopRequested() const = 0;
    /// Waits until the job has ended (it is no longer running when called).
    virtual void waitForEnd() = 0;
};

/// Makes the job for a URL, the download directory, the download id and the
/// hex SHA-256 the file must have (empty: none given).
typedef std::function<KDDownloadJob*(const QString& url, const QString& directory, qint64 id, const QByteArray& sha256)>
    KDDownloadJobFactory;

#endif // KDDOWNLOADJOB_H
