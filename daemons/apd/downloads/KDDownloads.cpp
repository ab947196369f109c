#include "KDDownloads.h"

#include "KDCommon.h"
#include "KDeplTask.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlRecord>

namespace
{
// The row's status of a failed download (KDDownloadJob::State).
const int kStatusFailed = 2;
} // namespace

KDDownloads::KDDownloads(const QString& tempDir, KDDownloadJobFactory factory)
    : _downloadDir(tempDir + QDir::separator() + QStringLiteral("downloads")), _factory(std::move(factory))
{
}

KDDownloads::~KDDownloads()
{
    QMutexLocker lock(&_mutex);
    for (KDDownloadJob* job : qAsConst(_downloads))
        job->signalStop();
    for (KDDownloadJob* job : qAsConst(_downloads)) {
        job->waitForEnd();
        delete job;
    }
}

qint64 KDDownloads::downloadId(const KDeplTask& task)
{
    return task.task_descriptor.kovo_params.getValue(QStringLiteral("downloadId")).toLongLong();
}

void KDDownloads::logProgress(const KDDownloadJob::State& state) const
{
    kDebug1(KD_LOG) << "Downloaded" << state.downloaded << "out of" << state.total << "from" << state.url;
}

void KDDownloads::downloadFile(const KDeplTask& task, KDbConnectionPtr connection)
{
    QMutexLocker lock(&_mutex);
    if (!connection)
        throw KException("KDDownloads::downloadFile: no database connection");
    const qint64 id = downloadId(task);
    // A second job for the id would replace the first one in the map and
    // leave it running unobserved: the first one goes on alone.
    if (_downloads.contains(id)) {
        kDebugError(KD_LOG) << "Download already in progress for id" << id;
        return;
    }
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select url, sha256 from deployment_downloads where id = :id"));
    query.bindValue(QStringLiteral(":id"), id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next()) {
        kDebugError(KD_LOG) << "Cannot find download status for id" << id;
        return;
    }
    // The folder lies in the shared temporary directory: the daemon's own,
    // never a link, that nobody else can write (the packages stay readable,
    // as before), so that nothing is written where another user chose.
    QString problem;
    if (!KFileUtils::ensureOwnDirectory(_downloadDir, 0755, unsigned(-1), &problem))
        throw KException(QStringLiteral("Cannot use the download folder %1: %2").arg(_downloadDir, problem));
    KDDownloadJob* job = _factory(query.value(0).toString(), _downloadDir, id, query.value(1).toString().toLatin1());
    _downloads.insert(id, job);
    job->start();
}

void KDDownloads::cancelDownloadFile(const KDeplTask& task, KDbConnectionPtr /*connection*/)
{
    QMutexLocker lock(&_mutex);
    const qint64 id = downloadId(task);
    kDebug1(KD_LOG) << "Canceling download" << id;
    if (KDDownloadJob* job = _downloads.value(id))
        job->signalStop();
}

void KDDownloads::updateDownloadData(KDbConnectionPtr connection)
{
    QMutexLocker lock(&_mutex);
    if (!connection)
        throw KException("KDDownloads::updateDownloadData: no database connection");
    kDebug3(KD_LOG) << "Updating download data..";
    KDDownloadJob* ended = nullptr;
    qint64 endedId = 0;
    const QMap<qint64, KDDownloadJob*> jobs = _downloads;
    for (auto it = jobs.constBegin(); it != jobs.constEnd(); ++it) {
        KDDownloadJob* job = it.value();
        KDDownloadJob::State state = job->result();
        // Not sent yet: nothing to show. A download refused before its
        // request (not http or https) has ended all the same, and its row
        // must say so rather than wait at "not started" for good.
        if (state.startTime <= 0 && (state.status != kStatusFailed || job->isRunning()))
            continue;
        logProgress(state);
        updateDownloadStatus(connection, it.key(), state);
        if (job->isRunning())
            continue;
        // Ended: the final numbers and status reach the row.
        state = job->result();
        logProgress(state);
        updateDownloadStatus(connection, it.key(), state);
        if (job->stopRequested()) {
            KSafeSqlQuery query(connection->getDatabase(), true);
            query.prepare(QStringLiteral("select path from deployment_downloads where id = :id"));
            query.bindValue(QStringLiteral(":id"), it.key());
            query.execWithRetries(KD_LOG, 10);
            if (query.next()) {
                // The file this download wrote, never one the row was made
                // to name since: the web server's group may write the row.
                const QString path = state.path;
                if (query.value(0).toString() != path)
                    kDebugWarning(KD_LOG) << "Canceled download" << it.key() << "names" << query.value(0).toString()
                                          << "- removing its own file" << path << "only";
                kDebug2(KD_LOG) << "Removing partial downloaded file" << path;
                QFile file(path);
                if (!path.isEmpty() && file.exists() && !file.remove())
                    kDebugWarning(KD_LOG) << "Unable to remove canceled download file" << path << file.errorString();
                if (!deleteDownloadStatus(connection, it.key()))
                    kDebugWarning(KD_LOG) << "Unable to remove canceled download database entry" << it.key();
            }
        }
        ended = job;
        endedId = it.key();
        break;
    }
    if (ended) {
        kDebug1(KD_LOG) << "Clearing download thread for" << ended->result().url;
        ended->waitForEnd();
        _downloads.remove(endedId);
        delete ended;
    }
    kDebug3(KD_LOG) << "Finished updating download data..";
}

void KDDownloads::updateDownloadStatus(KDbConnectionPtr connection, qint64 id, const KDDownloadJob::State& state)
{
    if (!connection)
        return;
    // By the download's id: two downloads of one URL keep rows of their own.
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("update deployment_downloads SET path=:path, status=:status, message=:message, "
                                 "total=:total, downloaded=:downloaded, start_time=:start_time where id=:id"));
    query.bindValue(QStringLiteral(":path"), kdNotNull(state.path));
    query.bindValue(QStringLiteral(":status"), state.status);
    query.bindValue(QStringLiteral(":message"), kdNotNull(state.message));
    query.bindValue(QStringLiteral(":total"), state.total);
    query.bindValue(QStringLiteral(":downloaded"), state.downloaded);
    query.bindValue(QStringLiteral(":start_time"), state.startTime);
    query.bindValue(QStringLiteral(":id"), id);
    query.execWithRetries(KD_LOG, 10);
}

bool KDDownloads::deleteDownloadStatus(KDbConnectionPtr connection, qint64 id)
{
    if (!connection)
        return false;
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_downloads where id = :id"));
    query.bindValue(QStringLiteral(":id"), id);
    query.execWithRetries(KD_LOG, 10);
    return query.numRowsAffected() == 1;
}

bool KDDownloads::hasRunningDownloads() const
{
    QMutexLocker lock(&_mutex);
    for (const KDDownloadJob* job : _downloads)
        if (job->isRunning())
            return true;
    return false;
}
