// The dispatcher from a task's type to the deployment manager's operation,
// on a single-server installation whose sibling control scripts are
// stand-ins (and, for the job queue, the real script).
#include "../RecordingOperations.h"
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
        ops = new RecordingOperations;
        KDDeploymentManager::instance()->setOperations(std::unique_ptr<KDEngineOperations>(ops));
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

    RecordingOperations* ops = nullptr;
    KDTaskHandler handler;
};
} // namespace

TEST_F(KDTaskHandlerTest, EveryTypeReachesItsOperation)
{
    const QList<QPair<QByteArray, QString>> cases{
        {KDeplTask::REDEPLOY, QStringLiteral("redeploy REDEPLOY")},
        {KDeplTask::UPGRADE, QStringLiteral("upgrade UPGRADE")},
        {KDeplTask::REMOVE, QStringLiteral("remove REMOVE")},
        {KDeplTask::ENABLE, QStringLiteral("enablePlugin ENABLE")},
        {KDeplTask::DISABLE, QStringLiteral("disablePlugin DISABLE")},
        {KDeplTask::DELETE_APPLICATIONS_DATA, QStringLiteral("deleteAppsData")},
        {KDeplTask::DEFINE_APPLICATION, QStringLiteral("integrateApp DEFINE_APPLICATION")},
        {KDeplTask::DOWNLOAD_FILE, QStringLiteral("downloadFile DOWNLOAD_FILE")},
        {KDeplTask::CANCEL_DOWNLOAD_FILE, QStringLiteral("cancelDownloadFile CANCEL_DOWNLOAD_FILE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.constData());
        KDeplTask task = makeTask(c.first);
        const int before = ops->calls().size();
        handler.processRequest(task, daemon->database()->getConnection());
        EXPECT_EQ(ops->calls().mid(before), QStringList{c.second});
    }
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Deleted applications data")));
    // Only a deploy takes its own row away.
    EXPECT_EQ(taskRows(), cases.size());
}

TEST_F(KDTaskHandlerTest, TheDefaultLibraryTaskPassesItsVersionIdAsANumber)
{
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("17"), QStringLiteral("defaultLibVersionUpdated 17")},
        {QString(), QStringLiteral("defaultLibVersionUpdated 0")},
        {QStringLiteral("x7"), QStringLiteral("defaultLibVersionUpdated 0")},
    };
    for (const auto& c : cases) {
        KDeplTask task;
        task.type = KDeplTask::UPDATE_DEFAULT_LIBRARY;
        if (!c.first.isNull())
            task.task_descriptor.kovo_params.addParam(QStringLiteral("libVersionId"), c.first);
        const int before = ops->calls().size();
        handler.processRequest(task, daemon->database()->getConnection());
        EXPECT_EQ(ops->calls().mid(before), QStringList{c.second});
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
    EXPECT_TRUE(ops->calls().isEmpty());
}

TEST_F(KDTaskHandlerTest, AFinishedDeployLeavesTheQueueAndAFailedOneStays)
{
    KDeplTask done = makeTask(KDeplTask::DEPLOY, QStringLiteral("http://<default-server>/shop"));
    handler.processRequest(done, daemon->database()->getConnection());
    EXPECT_EQ(taskRows(), 0);
    // The loop's own removal after it finds nothing and does not fail.
    EXPECT_NO_THROW(done.remove(daemon->database()->getConnection()));

    ops->failWith(QStringLiteral("deploy"), QStringLiteral("Failed to execute deploy task. Too many retries."));
    KDeplTask failed = makeTask(KDeplTask::DEPLOY, QStringLiteral("http://<default-server>/shop"));
    EXPECT_EQ(thrownText([&] { handler.processRequest(failed, daemon->database()->getConnection()); }),
              QStringLiteral("Failed to execute deploy task. Too many retries."));
    EXPECT_EQ(taskRows(), 1);
}

TEST_F(KDTaskHandlerTest, ARollbackIsAnnouncedOnlyWhenItWorked)
{
    KDeplTask task = makeTask(KDeplTask::ROLLBACK, QStringLiteral("http://<default-server>/blog"));
    ops->failWith(QStringLiteral("rollback"), QStringLiteral("no previous version"));
    EXPECT_EQ(thrownText([&] { handler.processRequest(task, daemon->database()->getConnection()); }),
              QStringLiteral("no previous version"));
    EXPECT_FALSE(apdLog().contains(QStringLiteral("was successfully rollbacked")));
    ops->failWith(QStringLiteral("rollback"), QString());
    handler.processRequest(task, daemon->database()->getConnection());
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Application on http://<default-server>/blog was successfully rollbacked")))
        << apdLog().toStdString();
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
