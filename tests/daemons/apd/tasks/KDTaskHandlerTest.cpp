// The dispatcher from a task's type to the deployment manager's operation,
// on a single-server installation with the node agent's database, whose
// sibling control scripts are stand-ins (and, for the job queue, the real
// script); an application, a plugin and a download really worked on where
// the outcome shows which operation ran.
#include "../AppDeployFixture.h"
#include "../HeldDownload.h"
#include "../NcaTaskConsumer.h"

#include "KDDeploymentManager.h"
#include "KDTaskHandler.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "ThrownText.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace
{
class KDTaskHandlerTest : public AppDeployFixture
{
protected:
    KDeplTask makeTask(const QByteArray& type, const QString& baseUrl = QString())
    {
        KDeplTask task;
        task.node_id = 0;
        task.type = type;
        task.task_descriptor.base_url = baseUrl;
        // A library unless the test clears it: the library operations answer for it.
        task.task_descriptor.package_entry.package_descriptor =
            QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><type>library</type></package>");
        task.save(daemon->database()->getConnection());
        return task;
    }
    /// The stand-in control script under bin/ for the name.
    void standIn(const QString& script)
    {
        const QString target = install.path(QStringLiteral("bin/") + script);
        QFile::remove(target);
        ASSERT_TRUE(QFile::link(TestInstallation::sourceDir() + QStringLiteral("/tests/support/control-standin.sh"),
                                target));
    }
    QStringList standInLog() const
    {
        const QString text = QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int taskRows() { return column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")).value(0).toInt(); }
    /// A pass of the loop, with the node agent taking what the daemon asks of it.
    void pass()
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    }
    /// The plugin's row on this node.
    KDeplPluginStatus plugin(const QString& name)
    {
        KDeplPluginStatus status;
        status.loadByName(daemon->database()->getConnection(), 0, name);
        return status;
    }

    KDTaskHandler handler;
};
} // namespace

TEST_F(KDTaskHandlerTest, EveryTypeReachesItsOperation)
{
    // The node agent's database is there: the failures below tell the
    // message centre without waiting for it. Nothing is deployed on the
    // node, so each operation ends at its first look-up: the thrown text or
    // the logged line tells which one ran.
    struct Case
    {
        QByteArray type;
        bool library;
        QString thrown;
        QString logged;
    };
    const QList<Case> cases{
        {KDeplTask::DEPLOY, false, QStringLiteral("No application status on node 0 for : nothing to deploy"), QString()},
        {KDeplTask::DEPLOY, true, QStringLiteral("No library status on node 0 for  : nothing to deploy"), QString()},
        {KDeplTask::REDEPLOY, false, QString(), QStringLiteral("Cannot find task status for url")},
        {KDeplTask::REDEPLOY, true, QString(),
         QStringLiteral("Refused package name or version \"\" \"\": not usable as a directory name")},
        {KDeplTask::UPGRADE, false, QStringLiteral("Cannot locate old application for base url "), QString()},
        {KDeplTask::UPGRADE, true, QStringLiteral("Unknown package type for UPGRADE"), QString()},
        {KDeplTask::REMOVE, false, QString(), QStringLiteral("Cannot find application  to remove")},
        {KDeplTask::REMOVE, true, QString(), QStringLiteral("Error removing  . Invalid package id (-1)")},
        {KDeplTask::DEFINE_APPLICATION, true, QString(),
         QStringLiteral("Define application  : Cannot locate the status of  on this node")},
        {KDeplTask::DELETE_APPLICATIONS_DATA, true, QString(), QStringLiteral("Deleted applications data")},
        {KDeplTask::DOWNLOAD_FILE, true, QString(), QStringLiteral("Cannot find download status for id 0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.constData() + std::string(c.library ? " library" : " application"));
        KDeplTask task = makeTask(c.type);
        if (!c.library)
            task.task_descriptor.package_entry.package_descriptor.clear();
        const int before = apdLog().size();
        EXPECT_EQ(thrownText([&] { handler.processRequest(task, daemon->database()->getConnection()); }), c.thrown);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(apdLog().mid(before).contains(c.logged)) << apdLog().mid(before).toStdString();
        }
    }
    // The table's tasks are still queued: the passes below are the plugin's.
    sql(QStringLiteral("DELETE FROM deployment_tasks"));
    KDbConnectionPtr connection = daemon->database()->getConnection();

    // DISABLE and ENABLE: a plugin staged on the node is taken away and brought back.
    const QString zip = install.path(QStringLiteral("tmp/toolbar.zip"));
    ASSERT_TRUE(ZipFixture::write(zip, {{QStringLiteral("deployment.json"),
                                         QByteArrayLiteral("{\"name\":\"toolbar\",\"version\":\"1.0\","
                                                           "\"type\":[\"route\"]}")},
                                        {QStringLiteral("route/index.php"), QByteArrayLiteral("1.0")}}));
    ASSERT_TRUE(KDDeploymentManager::instance()->plugins().deployPlugin(zip, connection)) << apdLog().toStdString();
    for (int passes = 0; passes < 5 && taskRows() > 0; ++passes)
        pass();
    const KDeplPluginStatus staged = plugin(QStringLiteral("toolbar"));
    ASSERT_EQ(staged.status, KDeplPluginStatus::STAGED) << apdLog().toStdString();
    const QString deployed = staged.install_path + QStringLiteral("/route/index.php");
    ASSERT_TRUE(QFileInfo::exists(deployed));
    for (const QByteArray& type : {KDeplTask::DISABLE, KDeplTask::ENABLE}) {
        SCOPED_TRACE(type.constData());
        KDeplTask task;
        task.node_id = 0;
        task.type = type;
        task.task_descriptor = staged.version.descriptor;
        EXPECT_EQ(thrownText([&] { handler.processRequest(task, connection); }), QString());
        const bool enabled = type == KDeplTask::ENABLE;
        EXPECT_EQ(plugin(QStringLiteral("toolbar")).status,
                  enabled ? KDeplPluginStatus::STAGED : KDeplPluginStatus::DISABLED);
        EXPECT_EQ(QFileInfo::exists(deployed), enabled);
    }

    // CANCEL_DOWNLOAD_FILE: a download held running stops without being let
    // go, and the next collection takes its partial file and its row.
    HeldDownload download(connection, 8);
    KDeplTask start = download.task(KDeplTask::DOWNLOAD_FILE);
    handler.processRequest(start, connection);
    ASSERT_TRUE(download.requested());
    ASSERT_TRUE(HeldDownload::waitUntil([] { return QFileInfo(HeldDownload::file()).size() > 0; }));
    KDeplTask cancel = download.task(KDeplTask::CANCEL_DOWNLOAD_FILE);
    handler.processRequest(cancel, connection);
    EXPECT_TRUE(HeldDownload::ended());
    KDDeploymentManager::instance()->node().updateDownloadData(connection);
    EXPECT_EQ(download.row().toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(HeldDownload::file()));
}

TEST_F(KDTaskHandlerTest, TheDefaultLibraryTaskPassesItsVersionIdAsANumber)
{
    // A version id reaches the library operations, which look it up; no
    // number is 0, the last version, which is not looked up.
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("17"), QStringLiteral("Cannot locate library version with id 17")},
        {QString(), QString()},
        {QStringLiteral("x7"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        KDeplTask task;
        task.type = KDeplTask::UPDATE_DEFAULT_LIBRARY;
        if (!c.first.isNull())
            task.task_descriptor.kovo_params.addParam(QStringLiteral("libVersionId"), c.first);
        const int before = apdLog().size();
        handler.processRequest(task, daemon->database()->getConnection());
        const QString logged = apdLog().mid(before);
        if (c.second.isEmpty()) {
            EXPECT_FALSE(logged.contains(QStringLiteral("Cannot locate library version"))) << logged.toStdString();
        } else {
            EXPECT_TRUE(logged.contains(c.second)) << logged.toStdString();
        }
    }
}

TEST_F(KDTaskHandlerTest, UnknownTypesAreRefusedByTheirExactText)
{
    const QList<QByteArray> types{"deploy", " DEPLOY", "DEPLOY ", "", "RELOAD_CONFIGURATION", "START_MONITOR\n"};
    for (const QByteArray& type : types) {
        SCOPED_TRACE(type.constData());
        KDeplTask task;
        task.type = type;
        EXPECT_EQ(thrownText([&] { handler.processRequest(task, daemon->database()->getConnection()); }),
                  QStringLiteral("Invalid task type: '%1'").arg(QString::fromUtf8(type)));
    }
}

TEST_F(KDTaskHandlerTest, AFinishedDeployLeavesTheQueueAndAFailedOneStays)
{
    KDbConnectionPtr connection = daemon->database()->getConnection();
    // A library package recorded on this node queues its own DEPLOY.
    const QString kpk = install.path(QStringLiteral("tmp/grid.kpk"));
    ASSERT_TRUE(ZipFixture::write(
        kpk, {{QStringLiteral("deployment.xml"),
               QByteArrayLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><type>library</type><name>Grid"
                                 "</name><version><release>1.0</release></version></package>")},
              {QStringLiteral("lib/Grid.php"), QByteArrayLiteral("1.0")}}));
    ASSERT_TRUE(KDDeploymentManager::instance()->libraries().deployLibrary(kpk, connection)) << apdLog().toStdString();
    ASSERT_EQ(taskRows(), 1);
    KDeplTask done;
    done.node_id = 0;
    done.load(connection);
    ASSERT_EQ(done.type, KDeplTask::DEPLOY);
    handler.processRequest(done, connection);
    EXPECT_EQ(taskRows(), 0);
    // The loop's own removal after it finds nothing and does not fail.
    EXPECT_NO_THROW(done.remove(connection));

    KDeplTask failed = makeTask(KDeplTask::DEPLOY, QStringLiteral("http://<default-server>/shop"));
    EXPECT_EQ(thrownText([&] { handler.processRequest(failed, connection); }),
              QStringLiteral("No library status on node 0 for  : nothing to deploy"));
    EXPECT_EQ(taskRows(), 1);
}

TEST_F(KDTaskHandlerTest, ARollbackIsAnnouncedOnlyWhenItWorked)
{
    KDbConnectionPtr connection = daemon->database()->getConnection();
    const QString announced = QStringLiteral("was successfully rollbacked");
    KDeplTask task = makeTask(KDeplTask::ROLLBACK, QStringLiteral("http://<default-server>/blog"));
    EXPECT_EQ(thrownText([&] { handler.processRequest(task, connection); }),
              QStringLiteral("Cannot locate a version to roll back to for base url http://<default-server>/blog"));
    EXPECT_FALSE(apdLog().contains(announced));
    // Its row would be the next pass's task.
    sql(QStringLiteral("DELETE FROM deployment_tasks"));

    // Version 1.0 of an application deployed, then 2.0 over it.
    const QString url = QStringLiteral("http://<default-server>/shop");
    const QString apps = install.path(QStringLiteral("var/apps/http/__default__/0/shop/"));
    const int versionA = queueDeploy(url, descriptor(QStringLiteral("shop"), QStringLiteral("1.0")),
                                     {{QStringLiteral("app/public/index.php"), "<?php echo 'one';"}},
                                     QStringLiteral("shop"), QStringLiteral("1.0"));
    const int appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
    pass();
    ASSERT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString();
    const int rowA = column(QStringLiteral("SELECT app_status_id FROM deployment_app_status")).value(0).toInt();
    const int descriptorB = insertPackage(url, descriptor(QStringLiteral("shop"), QStringLiteral("2.0")),
                                          {{QStringLiteral("app/public/index.php"), "<?php echo 'two';"}},
                                          QStringLiteral("shop"), QStringLiteral("2.0"));
    const int versionB = insertVersion(appId, descriptorB, 200);
    const int rowB = insertStatus(versionB, QStringLiteral("WAITING_FOR_UPGRADE"));
    sql(QStringLiteral("UPDATE deployment_app_status SET next_status = %1 WHERE app_status_id = %2")
            .arg(rowB)
            .arg(rowA));
    queueTask("UPGRADE", descriptorB, 43);
    pass();
    const QString active = apps + QStringLiteral("active");
    ASSERT_EQ(QFileInfo(active).symLinkTarget(), apps + QStringLiteral("2.0_%1/public").arg(versionB))
        << apdLog().toStdString();

    // Back to 1.0, the version last used, as the GUI asks for it.
    sql(QStringLiteral("UPDATE deployment_apps_versions SET last_used = 500 WHERE app_version_id = %1").arg(versionA));
    const int pending = insertStatus(versionA, QStringLiteral("WAITING_FOR_ROLLBACK"));
    sql(QStringLiteral("UPDATE deployment_app_status SET next_status = %1 WHERE app_status_id = %2")
            .arg(pending)
            .arg(rowB));
    queueTask("ROLLBACK", descriptorB, 46);
    KDeplTask rollback;
    rollback.node_id = 0;
    rollback.load(connection);
    ASSERT_EQ(rollback.type, KDeplTask::ROLLBACK);
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(thrownText([&] { handler.processRequest(rollback, connection); }), QString());
    }
    EXPECT_EQ(QFileInfo(active).symLinkTarget(), apps + QStringLiteral("1.0_%1/public").arg(versionA));
    EXPECT_EQ(apdLog().count(QStringLiteral("Application on http://<default-server>/shop ") + announced), 1)
        << apdLog().toStdString();

    // Done once: the same task again finds no row to roll back from.
    {
        NcaTaskConsumer agent(ncaDb(), {}, true);
        EXPECT_EQ(thrownText([&] { handler.processRequest(rollback, connection); }),
                  QStringLiteral("Cannot locate the version in force for base url %1 on node 0").arg(url));
    }
    EXPECT_EQ(apdLog().count(announced), 1);
    EXPECT_EQ(QFileInfo(active).symLinkTarget(), apps + QStringLiteral("1.0_%1/public").arg(versionA));
}

TEST_F(KDTaskHandlerTest, ServiceTasksRunTheSiblingsControlScripts)
{
    standIn(QStringLiteral("eventd.sh"));
    standIn(QStringLiteral("sessd.sh"));
    const QList<QPair<QByteArray, QString>> cases{
        {KDeplTask::START_MONITOR, QStringLiteral("eventd.sh start")},
        {KDeplTask::STOP_MONITOR, QStringLiteral("eventd.sh stop")},
        {KDeplTask::START_SESSD, QStringLiteral("sessd.sh start")},
        {KDeplTask::STOP_SESSD, QStringLiteral("sessd.sh stop")},
    };
    QStringList expected;
    for (const auto& c : cases) {
        KDeplTask task;
        task.type = c.first;
        handler.processRequest(task, daemon->database()->getConnection());
        expected << c.second;
    }
    EXPECT_EQ(standInLog(), expected);
    EXPECT_FALSE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStartService")));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStopService")));

    // A script that fails is logged with what it wrote; the task still ends well.
    install.writeFile(QStringLiteral("bin/eventd.sh.start.exit"), "3");
    KDeplTask start;
    start.type = KDeplTask::START_MONITOR;
    EXPECT_NO_THROW(handler.processRequest(start, daemon->database()->getConnection()));
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStartService cannot start eventd.sh .")))
        << apdLog().toStdString();

    // The job queue's own script: stopping a daemon that does not run is no
    // error, starting one that is not installed is.
    KDeplTask stop;
    stop.type = KDeplTask::STOP_JOBQUEUE;
    handler.processRequest(stop, daemon->database()->getConnection());
    EXPECT_FALSE(apdLog().contains(QStringLiteral("cannot restart taskd.sh")));
    KDeplTask jobs;
    jobs.type = KDeplTask::START_JOBQUEUE;
    handler.processRequest(jobs, daemon->database()->getConnection());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("KDDeploymentManager::doStartService cannot start taskd.sh . %1 is not installed")
                                      .arg(install.path(QStringLiteral("bin/taskd")))))
        << apdLog().toStdString();
}
