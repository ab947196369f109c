// What the daemon wires to its operations at start-up, through its own
// passes: the loop's rescan of the document roots, DEFINE_APPLICATION to the
// integrator (audit rows in nca.db), and DOWNLOAD_FILE to a real download
// thread against a local HTTP server, the row's digest checked.
#include "../discovery/DiscoveryFixture.h"

#include "KDAppIntegrator.h"
#include "KDeplTask.h"
#include "TestHttpServer.h"
#include "TestWait.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

namespace
{
// Prepares the daemon's configuration, rows or queued tasks, runs doPass() and reads the outcome
// back through SQL, the log and the file system. A task reaches its operation only by way of the
// queue: queue() saves it on the daemon's own database and a later pass picks it up. So the
// preparation has to be complete before the first pass. The download test needs repeated passes,
// because its result arrives from outside the pass that starts it.
class KDNodeOperationsTest : public DiscoveryFixture
{
protected:
    KDbConnectionPtr connection() { return daemon->database()->getConnection(); }
    void queue(const QByteArray& type, const QString& baseUrl, const QList<QPair<QString, QString>>& params, int auditId)
    {
        KDeplTask task;
        task.node_id = 0;
        task.type = type;
        task.audit_id = auditId;
        task.task_descriptor.base_url = baseUrl;
        for (const auto& param : params)
            task.task_descriptor.kovo_params.addParam(param.first, param.second);
        task.save(connection());
    }
};
} // namespace

TEST_F(KDNodeOperationsTest, TheLoopRescansTheDocumentRootsWhenDetectionIsOn)
{
    addVhost(QStringLiteral("site"), dir(QStringLiteral("www")));
    dir(QStringLiteral("www/blog"));
    // The directives are written before the reload, so that the single pass below already runs
    // with detection on.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                {{"kovo_deployment.detect_apps", "1"},
                                 {"kovo_deployment.defined_apps_detection_interval", "1"}});
    daemon->doReloadConfiguration();
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    // The expected list has exactly one element, so a second status row for the same directory
    // would fail the test as surely as a missing one.
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_app_status s JOIN deployment_apps_versions v ON "
                                    "v.app_version_id = s.app_version_id JOIN deployment_apps a ON a.app_id = v.app_id "
                                    "WHERE a.base_url LIKE '%/blog'")),
              QStringList{QStringLiteral("INTEGRATION_CANDIDATE")})
        << apdLog().toStdString();
}

TEST_F(KDNodeOperationsTest, DefineApplicationTakesTheCandidateUnderManagement)
{
    KDAppIntegrator(0, KD_LOG).createCandidateApp(connection(), QStringLiteral("http://site:80/blog"), QStringLiteral("blog"),
                                                  QStringLiteral("1.0.0"), dir(QStringLiteral("www/blog")),
                                                  QSharedPointer<NCAVhost>());
    // The ids are fixed by hand: the candidate made above is expected to hold status row 1 and
    // version 1 in the fresh database, and row 20 stands for the request to manage it, with
    // next_status -1 as the current row.
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_status_id, app_version_id, status, node_id, install_path, "
                       "next_status) VALUES (20, 1, 'WAITING_FOR_DEPLOY', 0, '', -1)"));
    // Links the candidate to the request, 1 to 20. After the pass row 1 must be ACTIVE under its
    // old id and row 20 must be gone, which the one-element list below checks together.
    sql(QStringLiteral("UPDATE deployment_app_status SET next_status = 20 WHERE app_status_id = 1"));
    queue(KDeplTask::DEFINE_APPLICATION, QStringLiteral("http://site:80/blog"), {}, 44);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(column(QStringLiteral("SELECT app_status_id || ':' || status FROM deployment_app_status")),
              QStringList{QStringLiteral("1:ACTIVE")})
        << apdLog().toStdString();
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 44 ORDER BY AUDIT_PROGRESS_ID")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

TEST_F(KDNodeOperationsTest, ADownloadRunsToItsRowAndAWrongDigestFailsIt)
{
    TestHttpServer server;
    const QByteArray body(64 * 1024, 'p');
    TestHttpServer::Reply reply;
    reply.body = body;
    server.setReply("/shop.zip", reply);
    // Both addresses serve the same bytes, so the recorded digest is the only thing that can make
    // the two downloads end differently.
    server.setReply("/bad.zip", reply);
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    // The second digest is 64 characters long, the length of a SHA-256 in hex, so it is refused
    // for its value and not for its length.
    sql(QStringLiteral("INSERT INTO deployment_downloads (id, url, sha256) VALUES (1, '%1', '%2'), (2, '%3', '%4')")
            .arg(server.url(QStringLiteral("/shop.zip")), QString::fromLatin1(digest), server.url(QStringLiteral("/bad.zip")),
                 QString(64, QLatin1Char('0'))));
    queue(KDeplTask::DOWNLOAD_FILE, QString(), {{QStringLiteral("downloadId"), QStringLiteral("1")}}, -1);
    queue(KDeplTask::DOWNLOAD_FILE, QString(), {{QStringLiteral("downloadId"), QStringLiteral("2")}}, -1);
    const auto states = [&] { return column(QStringLiteral("SELECT id || ':' || status FROM deployment_downloads ORDER BY id")); };
    const QStringList done{QStringLiteral("1:3"), QStringLiteral("2:2")};
    TestWait::waitUntil(
        [&] {
            // The states are read before each pass, so no further pass runs once both rows have
            // ended. The wait itself drives the daemon: row 1 has to reach status 3 and row 2
            // status 2.
            if (states() == done)
                return true;
            EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
            return false;
        },
        60000, 50);
    // Fatal, because the checks below read the path and the message that only finished downloads
    // have.
    ASSERT_EQ(states(), done) << apdLog().toStdString();
    const QString path = column(QStringLiteral("SELECT path FROM deployment_downloads WHERE id = 1")).value(0);
    EXPECT_EQ(TestFiles::read(path), body);
    EXPECT_TRUE(path.startsWith(install.path(QStringLiteral("tmp/downloads/")))) << path.toStdString();
    EXPECT_TRUE(column(QStringLiteral("SELECT message FROM deployment_downloads WHERE id = 2")).value(0).contains(
        QLatin1String("Checksum mismatch")));
}
