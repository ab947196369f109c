// Recording integration candidates and taking one under management with a
// DEFINE_APPLICATION task, on the node's SQLite deployment database.
#include "../discovery/DiscoveryFixture.h"

#include "KDAppIntegrator.h"
#include "KDCommon.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "NCAAuditProgress.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
class KDAppIntegratorTest : public DiscoveryFixture
{
protected:
    KDbConnectionPtr connection() { return daemon->database()->getConnection(); }
    /// Made after SetUp: the daemon's configuration points KD_LOG at apd.log.
    KDAppIntegrator integrator() const { return KDAppIntegrator(0, KD_LOG); }
};

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}
} // namespace

TEST_F(KDAppIntegratorTest, ACandidateGetsItsWholeSetOfRowsOnce)
{
    const QString drupal = dir(QStringLiteral("www/drupal"));
    writeFile(drupal + QStringLiteral("/misc/druplicon.png"), "PNG-bytes");
    writeFile(drupal + QStringLiteral("/index.php"), "<?php");
    const QString plain = dir(QStringLiteral("www/plain"));
    QSharedPointer<NCAVhost> host(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    host->ID = 7;

    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/drupal"), QStringLiteral("drupal"),
                                  QStringLiteral("1.0.0"), drupal, host);
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/plain"), QStringLiteral("plain"),
                                  QStringLiteral("1.0.0"), plain, QSharedPointer<NCAVhost>());
    EXPECT_EQ(column(QStringLiteral("SELECT name || ':' || version FROM deployment_packages ORDER BY name")),
              (QStringList{QStringLiteral("drupal:1.0.0"), QStringLiteral("plain:1.0.0")}));
    KDeplAppStatus stored;
    stored.loadByBaseUrl(connection(), 0, QStringLiteral("http://site:80/drupal"));
    EXPECT_EQ(stored.version.descriptor.package_entry.logo, QByteArray("PNG-bytes"));
    stored.loadByBaseUrl(connection(), 0, QStringLiteral("http://site:80/plain"));
    EXPECT_TRUE(stored.version.descriptor.package_entry.logo.isEmpty());
    EXPECT_EQ(column(QStringLiteral("SELECT ifnull(health_check_path, '') || ':' || is_stable FROM deployment_apps_versions "
                                    "ORDER BY app_version_id")),
              (QStringList{QStringLiteral("/index.php:1"), QStringLiteral(":1")}));
    EXPECT_EQ(column(QStringLiteral("SELECT user_app_name || ':' || is_defined FROM deployment_apps ORDER BY app_id")),
              (QStringList{QStringLiteral("drupal:1"), QStringLiteral("plain:1")}));
    EXPECT_EQ(column(QStringLiteral("SELECT status FROM deployment_tasks_descriptors")),
              (QStringList{QStringLiteral("ACTIVE"), QStringLiteral("ACTIVE")}));
    EXPECT_EQ(column(QStringLiteral("SELECT health_status || ':' || next_status FROM deployment_app_status")),
              (QStringList{QStringLiteral("HEALTH_OK:-1"), QStringLiteral("HEALTH_OK:-1")}));
    // Only the candidate with a vhost is bound to it.
    EXPECT_EQ(column(QStringLiteral("SELECT vhost_id || ':' || status FROM deployment_apps_vhosts_status")),
              QStringList{QStringLiteral("7:ATTACHED")});
    EXPECT_TRUE(column(QStringLiteral("SELECT package_descriptor FROM deployment_packages WHERE name = 'drupal'"))
                    .value(0)
                    .contains(QStringLiteral("drupal")));

    const QStringList before = statusRows();
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/drupal"), QStringLiteral("drupal"),
                                  QStringLiteral("1.0.0"), drupal, host);
    EXPECT_EQ(statusRows(), before);
    EXPECT_EQ(count(QStringLiteral("deployment_packages")), 2);
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Already exists in database")));
}

TEST_F(KDAppIntegratorTest, ALogoThatIsALinkOrAFifoIsNotRead)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString secret = outside.filePath(QStringLiteral("secret"));
    writeFile(secret, "root's secret");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    const QString linked = dir(QStringLiteral("www/linked"));
    ASSERT_TRUE(QDir().mkpath(linked + QStringLiteral("/misc")));
    ASSERT_TRUE(QFile::link(secret, linked + QStringLiteral("/misc/druplicon.png")));
    const QString piped = dir(QStringLiteral("www/piped"));
    ASSERT_TRUE(QDir().mkpath(piped + QStringLiteral("/misc")));
    const QByteArray fifo = QFile::encodeName(piped + QStringLiteral("/misc/druplicon.png"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);

    // A read that waited on the FIFO is let go after 20 s, and fails the test.
    std::promise<void> done;
    std::atomic<bool> letGo{false};
    std::thread guard([&, ended = done.get_future()] {
        if (ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            return;
        letGo = true;
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/linked"), QStringLiteral("linked"),
                                    QStringLiteral("1.0.0"), linked, QSharedPointer<NCAVhost>());
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/piped"), QStringLiteral("piped"),
                                    QStringLiteral("1.0.0"), piped, QSharedPointer<NCAVhost>());
    done.set_value();
    guard.join();
    EXPECT_FALSE(letGo);
    EXPECT_EQ(column(QStringLiteral("SELECT name || ':' || logo FROM deployment_packages ORDER BY name")).join(' ').toStdString(),
              "linked: piped:");
}

TEST_F(KDAppIntegratorTest, AFileAtTheLogosNameLargerThanALogoIsNotTaken)
{
    // Sparse: 3 GB that cost no disk, and more than one buffer of the daemon's may hold.
    const QString big = dir(QStringLiteral("www/big"));
    writeFile(big + QStringLiteral("/misc/druplicon.png"), "PNG");
    ASSERT_EQ(::truncate(QFile::encodeName(big + QStringLiteral("/misc/druplicon.png")).constData(), 3LL << 30), 0);
    const QString small = dir(QStringLiteral("www/small"));
    writeFile(small + QStringLiteral("/misc/druplicon.png"), "PNG-bytes");
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/big"), QStringLiteral("big"),
                                    QStringLiteral("1.0.0"), big, QSharedPointer<NCAVhost>());
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/small"), QStringLiteral("small"),
                                    QStringLiteral("1.0.0"), small, QSharedPointer<NCAVhost>());
    EXPECT_EQ(column(QStringLiteral("SELECT name || ':' || logo FROM deployment_packages ORDER BY name")).join(' ').toStdString(),
              "big: small:" + QByteArray("PNG-bytes").toBase64().toStdString());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Not taking %1/misc/druplicon.png as the logo").arg(big)));
}

TEST_F(KDAppIntegratorTest, AnApplicationOfAnotherNodeGetsOnlyAStatusRowHere)
{
    const QString path = dir(QStringLiteral("www/shop"));
    KDAppIntegrator otherNode(3, KD_LOG);
    otherNode.createCandidateApp(connection(), QStringLiteral("http://site:80/shop"), QStringLiteral("shop"),
                                 QStringLiteral("1.0.0"), path, QSharedPointer<NCAVhost>());
    QSharedPointer<NCAVhost> host(new NCAVhost(KD_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    host->ID = 9;
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/shop"), QStringLiteral("shop"),
                                  QStringLiteral("1.0.0"), path, host);
    EXPECT_EQ(column(QStringLiteral("SELECT node_id || ':' || app_version_id FROM deployment_app_status ORDER BY node_id")),
              (QStringList{QStringLiteral("0:1"), QStringLiteral("3:1")}));
    EXPECT_EQ(count(QStringLiteral("deployment_apps")), 1);
    EXPECT_EQ(count(QStringLiteral("deployment_apps_vhosts_status")), 0);
}

TEST_F(KDAppIntegratorTest, DefineApplicationActivatesTheWaitingRowAndDropsThePendingOne)
{
    const QString path = dir(QStringLiteral("www/blog"));
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/blog"), QStringLiteral("blog"),
                                  QStringLiteral("1.0.0"), path, QSharedPointer<NCAVhost>());
    // What the GUI queues: a pending row becomes current, the candidate names it.
    sql(QStringLiteral("INSERT INTO deployment_app_status (app_status_id, app_version_id, status, node_id, install_path, "
                       "next_status) VALUES (20, 1, 'WAITING_FOR_DEPLOY', 0, '', -1)"));
    sql(QStringLiteral("UPDATE deployment_app_status SET next_status = 20 WHERE app_status_id = 1"));
    // Another application's rows, which nothing may touch.
    integrator().createCandidateApp(connection(), QStringLiteral("http://site:80/other"), QStringLiteral("other"),
                                  QStringLiteral("1.0.0"), dir(QStringLiteral("www/other")), QSharedPointer<NCAVhost>());

    KDeplTask task;
    task.audit_id = 44;
    task.task_descriptor.base_url = QStringLiteral("http://site:80/blog");
    QList<NCAAuditProgress> audits;
    QList<int> notices;
    KDAppIntegrator::Reporting reporting;
    reporting.audit = [&](const NCAAuditProgress& p) { audits << p; };
    reporting.notify = [&](int type, const QString&) { notices << type; };
    integrator().integrateApp(task, connection(), reporting);

    EXPECT_EQ(column(QStringLiteral("SELECT app_status_id || ':' || status || ':' || next_status FROM deployment_app_status "
                                    "ORDER BY app_status_id")),
              (QStringList{QStringLiteral("1:ACTIVE:-1"), QStringLiteral("21:INTEGRATION_CANDIDATE:-1")}));
    ASSERT_EQ(audits.size(), 2);
    EXPECT_EQ(audits[0].getAuditId(), 44);
    EXPECT_EQ(audits[0].getProgress(), int(NCAAuditProgress::AUDIT_PROGRESS_STARTED));
    EXPECT_EQ(audits[1].getProgress(), int(NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));
    EXPECT_TRUE(notices.isEmpty());

    // Nothing waits to take over now: the task fails without touching a row.
    const QStringList before = statusRows();
    audits.clear();
    integrator().integrateApp(task, connection(), reporting);
    EXPECT_EQ(statusRows(), before);
    ASSERT_EQ(audits.size(), 1);
    EXPECT_EQ(audits[0].getProgress(), int(NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED));
    EXPECT_EQ(notices, QList<int>{KDAppIntegrator::DefineApplicationFailed});
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Define application http://site:80/blog :")));
}
