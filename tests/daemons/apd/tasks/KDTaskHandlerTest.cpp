// The dispatcher from a task's type to the deployment manager's operation,
// on a single-server installation whose sibling control scripts are
// stand-ins (and, for the job queue, the real script).
#include "../../../lib/deployment/ZipFixture.h"
#include "../daemon/DaemonFixture.h"

#include "KDDeploymentManager.h"
#include "KDTaskHandler.h"
#include "KDeplTask.h"
#include "ThrownText.h"

#include <QtCore/QFile>

namespace
{
class KDTaskHandlerTest : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
    }
    KDeplTask makeTask(const QByteArray& type, const QString& baseUrl = QString())
    {
        KDeplTask task;
        task.node_id = 0;
        task.type = type;
        task.task_descriptor.base_url = baseUrl;
        // A library: its deployment is the recording operations' (applications are the manager's own).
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

    KDTaskHandler handler;
};
} // namespace

TEST_F(KDTaskHandlerTest, EveryTypeReachesItsOperation)
{
    // The failures below tell the message centre without waiting for it.
    createNcaDb();
    // Nothing is deployed on the node, so each operation ends at its first
    // look-up: the thrown text or the logged line tells which one ran.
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
}

TEST_F(KDTaskHandlerTest, TheDefaultLibraryTaskPassesItsVersionIdAsANumber)
{
    createNcaDb();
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
    createNcaDb();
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
    createNcaDb();
    KDeplTask task = makeTask(KDeplTask::ROLLBACK, QStringLiteral("http://<default-server>/blog"));
    EXPECT_EQ(thrownText([&] { handler.processRequest(task, daemon->database()->getConnection()); }),
              QStringLiteral("Cannot locate a version to roll back to for base url http://<default-server>/blog"));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("was successfully rollbacked")));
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
