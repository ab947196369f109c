#ifndef KDDOWNLOADTHREADJOB_H
#define KDDOWNLOADTHREADJOB_H

#include "KDDownloadJob.h"
#include "KDownloadThread.h"

/// The package download thread as the downloads task's job.
class KDDownloadThreadJob : public KDDownloadJob
{
public:
    KDDownloadThreadJob(const QString& url, const QString& directory, qint64 id, const KDownloadThread::Options& options);
    ~KDDownloadThreadJob() override;

    /// The factory KDDownloads runs with: self-signed servers as the
    /// configuration allows, the row's digest checked.
    static KDDownloadJobFactory factory(bool allowSelfSigned);

    void start() override;
    State result() const override;
    bool isRunning() const override;
    void signalStop() override;
    bool stopRequested() const override;
    void waitForEnd() override;

private:
    KDownloadThread _thread;
};

#endif // KDDOWNLOADTHREADJOB_H
