#ifndef HELDDOWNLOAD_H
#define HELDDOWNLOAD_H

// A package download the test holds running: a row of deployment_downloads
// whose URL a local server answers with half the file until the test lets it
// go. What the deployment manager's download operations make of it is theirs;
// at the end the download is let go, waited for (bounded) and collected, so
// that nothing of it outlives the test.
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDNodeOperations.h"
#include "KDbConnection.h"
#include "KDeplTask.h"
#include "TestHttpServer.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <functional>

class HeldDownload
{
public:
    HeldDownload(KDbConnectionPtr connection, qint64 id) : _connection(connection), _id(id)
    {
        TestHttpServer::Reply reply;
        reply.mode = TestHttpServer::Reply::Held;
        reply.body = body();
        _server.setReply(path(), reply);
        QSqlQuery query(_connection->getDatabase());
        query.prepare(QStringLiteral("INSERT INTO deployment_downloads (id, url) VALUES (?, ?)"));
        query.addBindValue(_id);
        query.addBindValue(url());
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }
    ~HeldDownload()
    {
        KDNodeOperations& node = KDDeploymentManager::instance()->node();
        release();
        if (!waitUntil([&] { return !node.hasRunningDownloads(); })) {
            ADD_FAILURE() << "the download of id " << _id << " still runs once let go";
            KDeplTask cancel = task(KDeplTask::CANCEL_DOWNLOAD_FILE);
            node.cancelDownloadFile(cancel, _connection);
            EXPECT_TRUE(waitUntil([&] { return !node.hasRunningDownloads(); }));
        }
        // One ended download is collected per call; the test may have started others.
        for (int pass = 0; pass < 4; ++pass)
            node.updateDownloadData(_connection);
    }
    HeldDownload(const HeldDownload&) = delete;
    HeldDownload& operator=(const HeldDownload&) = delete;

    static QByteArray body() { return QByteArray("0123456789abcdef").repeated(64); }
    static QByteArray path() { return QByteArrayLiteral("/packages/shop.zip"); }
    QString url() const { return _server.url(QString::fromLatin1(path())); }
    /// Where the download's file goes.
    static QString file()
    {
        return KDDeploymentManager::instance()->config()->getTempDir() +
               QStringLiteral("/downloads/127.0.0.1/shop.zip");
    }
    /// A task about this download, as the GUI queues it.
    KDeplTask task(const QByteArray& type) const
    {
        KDeplTask made;
        made.node_id = 0;
        made.type = type;
        made.task_descriptor.kovo_params.addParam(QStringLiteral("downloadId"), QString::number(_id));
        return made;
    }
    /// Whether the server has the request (at most 10 s): the download runs.
    bool requested() const
    {
        return waitUntil([this] { return !_server.requests().isEmpty(); });
    }
    /// The rest of the file goes out and the download can end.
    void release() { _server.release(path()); }
    /// Whether the manager's downloads have all ended (at most 10 s).
    static bool ended()
    {
        return waitUntil([] { return !KDDeploymentManager::instance()->node().hasRunningDownloads(); });
    }
    /// "status|downloaded|total" of the row; empty when it is gone.
    QString row() const
    {
        QSqlQuery query(_connection->getDatabase());
        EXPECT_TRUE(query.exec(
            QStringLiteral("SELECT status, downloaded, total FROM deployment_downloads WHERE id = %1").arg(_id)))
            << query.lastError().text().toStdString();
        if (!query.next())
            return QString();
        return QStringLiteral("%1|%2|%3")
            .arg(query.value(0).toString(), query.value(1).toString(), query.value(2).toString());
    }
    /// Marks the row, so that a pass that copies the download's state into it shows.
    void markRow()
    {
        QSqlQuery query(_connection->getDatabase());
        EXPECT_TRUE(query.exec(
            QStringLiteral("UPDATE deployment_downloads SET status = -1, downloaded = -1, total = -1 WHERE id = %1")
                .arg(_id)))
            << query.lastError().text().toStdString();
    }

    static bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
    {
        return TestWait::waitUntil(condition, milliseconds, 10);
    }

private:
    KDbConnectionPtr _connection;
    qint64 _id;
    TestHttpServer _server;
};

#endif // HELDDOWNLOAD_H
