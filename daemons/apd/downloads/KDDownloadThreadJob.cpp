/*
 * Runs one package download on a thread object it owns and passes each job call on to that thread.
 * The factory fixes the self-signed setting once and returns a new heap object per request, which
 * the caller has to delete.
 */
#include "KDDownloadThreadJob.h"

KDDownloadThreadJob::KDDownloadThreadJob(const QString& url, const QString& directory, qint64 id,
                                         const KDownloadThread::Options& options)
    : _thread(url, directory, int(id), options)
{
}

KDDownloadThreadJob::~KDDownloadThreadJob()
{
    // Never destroy a running QThread.
    if (_thread.isRunning()) {
        // The stop request comes first; wait alone would last until the download ended by itself.
        _thread.signalStop();
        _thread.wait();
    }
}

KDDownloadJobFactory KDDownloadThreadJob::factory(bool allowSelfSigned)
{
    return [allowSelfSigned](const QString& url, const QString& directory, qint64 id, const QByteArray& sha256) {
        KDownloadThread::Options options;
        options.allowSelfSigned = allowSelfSigned;
        // Trimmed so that blanks around the stored digest do not count as part of it.
        options.expectedSha256 = sha256.trimmed();
        return new KDDownloadThreadJob(url, directory, id, options);
    };
}

void KDDownloadThreadJob::start()
{
    _thread.start();
}

KDDownloadJob::State KDDownloadThreadJob::result() const
{
    return _thread.getResult();
}

bool KDDownloadThreadJob::isRunning() const
{
    return _thread.isRunning();
}

void KDDownloadThreadJob::signalStop()
{
    _thread.signalStop();
}

bool KDDownloadThreadJob::stopRequested() const
{
    return _thread._stopped;
}

void KDDownloadThreadJob::waitForEnd()
{
    _thread.wait();
}
