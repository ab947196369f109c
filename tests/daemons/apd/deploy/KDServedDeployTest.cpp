// A DEPLOY of an application package that ends with its page served by the
// machine's Apache, running under the test's own prefix on free ports: the
// node agent's restart request is carried out by a consumer that runs
// `apache2ctl -k graceful` on that configuration, the deployment's health
// check and the test's GET both go through that server, and ATTACH_VHOST
// publishes the application on a second virtual host with one restart.
#include "../AppDeployFixture.h"
#include "../NcaTaskConsumer.h"

#include "KDeplTask.h"
#include "TestApache.h"

#include <QtCore/QFileInfo>

#include <atomic>

namespace
{
class KDServedDeployTest : public AppDeployFixture
{
protected:
    void SetUp() override
    {
        AppDeployFixture::SetUp();
        if (HasFatalFailure())
            return;
        apache.reset(new TestApache(install.path(QStringLiteral("web")), vhosts, 2));
        ASSERT_NE(apache->port(1), 0);
        const QString p0 = QString::number(apache->port(0));
        const QString p1 = QString::number(apache->port(1));
        const QString docroot = install.path(QStringLiteral("web/docroot"));
        // The default server and a second, named vhost, as the node agent lays them out.
        nca(QStringLiteral("UPDATE NCA_VHOSTS SET PORT = %1, UNIQUE_NAME = '__default__:%1', DOCUMENT_ROOT = '%2' WHERE ID = 1")
                .arg(p0, docroot));
        nca(QStringLiteral("UPDATE NCA_VHOSTS_BINDINGS SET PORT = %1 WHERE VHOST_ID = 1").arg(p0));
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                           "VALUES (5, 'shop.test', %1, 2, 0, 'shop.test:%1', '%2')")
                .arg(p1, docroot));
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (5, 0, '', %1, '*')")
                .arg(p1));
        QFile::remove(vhosts + QStringLiteral("/kovo-default-vhost-80.conf"));
        TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-%1.conf").arg(p0),
                         QStringLiteral("<VirtualHost *:%1>\n    DocumentRoot \"%2\"\n    IncludeOptional "
                                        "\"%3/http/__default__/0/*.conf\"\n</VirtualHost>\n")
                             .arg(p0, docroot, vhosts)
                             .toUtf8());
        TestFiles::write(vhosts + QStringLiteral("/vhost_http_shop.test_%1.conf").arg(p1),
                         QStringLiteral("<VirtualHost *:%1>\n    ServerName shop.test\n    DocumentRoot \"%2\"\n    "
                                        "IncludeOptional \"%3/http/shop.test/%1/*.conf\"\n</VirtualHost>\n")
                             .arg(p1, docroot, vhosts)
                             .toUtf8());
        // A graceful restart under a loaded machine takes its time.
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.webserver.restart_timeout", "60"}});
        daemon->doReloadConfiguration();
        QString error;
        ASSERT_TRUE(apache->start(&error)) << error.toStdString();
    }
    void TearDown() override
    {
        if (apache) {
            apache->stop();
            EXPECT_FALSE(apache->isRunning());
        }
        AppDeployFixture::TearDown();
    }
    /// The node agent: its web-server restart is a graceful restart of this Apache.
    std::unique_ptr<NcaTaskConsumer> agent()
    {
        return std::unique_ptr<NcaTaskConsumer>(new NcaTaskConsumer(ncaDb(), {}, true, [this](const NcaTaskConsumer::Row& row) {
            if (row.taskId != 38)
                return true;
            QString error;
            const bool done = apache->graceful(&error);
            if (done)
                ++restarts;
            else
                restartError = error.toStdString();
            return done;
        }));
    }
    QByteArray page(int portIndex, const QByteArray& host = "localhost")
    {
        return TestApache::get(apache->port(portIndex), "/shop/", host);
    }

    std::unique_ptr<TestApache> apache;
    std::atomic<int> restarts{0};
    std::string restartError;
};
} // namespace

TEST_F(KDServedDeployTest, ADeployedApplicationIsServedByApacheAndAnAttachPublishesItOnASecondVhost)
{
    queueDeploy(QStringLiteral("http://<default-server>/shop"), descriptor(QStringLiteral("shop"), QStringLiteral("2.1.0")),
                {{QStringLiteral("app/public/index.html"), "<h1>Shop 2.1.0</h1>"},
                 {QStringLiteral("app/public/health.html"), "ok"},
                 {QStringLiteral("scripts/post_activate.php"), "<?php exit(0);"}});
    sql(QStringLiteral("UPDATE deployment_apps_versions SET health_check_path = '/health.html'"));
    // Nothing is served there before the deployment.
    EXPECT_EQ(TestApache::statusOf(page(0)), 404);

    std::unique_ptr<NcaTaskConsumer> nodeAgent = agent();
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(status(), QStringLiteral("ACTIVE:")) << apdLog().toStdString() << restartError;
    EXPECT_EQ(restarts.load(), 1) << restartError;
    EXPECT_EQ(column(QStringLiteral("SELECT health_status || ':' || IFNULL(health_message, '') FROM deployment_app_status")),
              QStringList{QStringLiteral("HEALTH_OK:")});
    // The health check went through that Apache, after its restart.
    EXPECT_TRUE(apache->accessLog().contains(QStringLiteral("localhost GET /shop/health.html 200")))
        << apache->accessLog().join(QLatin1Char('\n')).toStdString();
    const QByteArray served = page(0);
    EXPECT_EQ(TestApache::statusOf(served), 200) << served.constData();
    EXPECT_EQ(TestApache::bodyOf(served), QByteArray("<h1>Shop 2.1.0</h1>"));
    EXPECT_EQ(TestApache::statusOf(page(1, "shop.test")), 404);

    const int appId = column(QStringLiteral("SELECT app_id FROM deployment_apps")).value(0).toInt();
    queueAttach(appId, QStringLiteral("5"), 42);
    EXPECT_EQ(daemon->doPass(), KClusterDaemon::PassDone);
    EXPECT_EQ(restarts.load(), 2) << restartError;
    EXPECT_EQ(nodeAgent->taskIds(), (QList<int>{38, 38}));
    EXPECT_EQ(column(QStringLiteral("SELECT vhost_id || ':' || status FROM deployment_apps_vhosts_status ORDER BY vhost_id")),
              (QStringList{QStringLiteral("1:ATTACHED"), QStringLiteral("5:ATTACHED")}))
        << apdLog().toStdString();
    EXPECT_EQ(ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 42 ORDER BY AUDIT_PROGRESS_ID")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    const QByteArray second = page(1, "shop.test");
    EXPECT_EQ(TestApache::statusOf(second), 200) << second.constData();
    EXPECT_EQ(TestApache::bodyOf(second), QByteArray("<h1>Shop 2.1.0</h1>"));
    EXPECT_EQ(TestApache::bodyOf(page(0)), QByteArray("<h1>Shop 2.1.0</h1>"));
}
