// The cluster handler for virtual hosts on a single server's database and on
// a MariaDB cluster schema with two nodes: redeploy on join and enable,
// clean-up on join, leave and disable, the end of a restart, and what it
// keeps of the directive handler's base.
#include "NCAVhostsHandler.h"

#include "NCAConfigurationExportEvent.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADisableServerEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAJoinClusterEvent.h"
#include "NCANodeRestartEvent.h"
#include "NCARestartManager.h"
#include "NCAVhostsTestSupport.h"

#include <QtCore/QFileInfo>

namespace
{
class NCAVhostsHandlerTest : public NCAVhostsFixture
{
protected:
    void SetUp() override
    {
        NCAVhostsFixture::SetUp();
        if (HasFatalFailure())
            return;
        handler.reset(new NCAVhostsHandler(NCAEventDispatcher::get()));
        recorder.reset(new VhostEventRecorder(NCAEventDispatcher::get()));
        NCARestartManager::get()->setState(0);
    }
    void TearDown() override
    {
        recorder.reset();
        handler.reset();
        NCAVhostsFixture::TearDown();
    }

    QString docroot(const QString& name) const
    {
        return install.path(QStringLiteral("var/apps/http/%1/80/_docroot_").arg(name));
    }
    /// A product-created host as the cluster stores it (its file not on this node).
    QSharedPointer<NCAVhost> clusterHost(const QString& name, const QByteArray& extra = QByteArray(),
                                         const QList<int>& nodes = {2})
    {
        QByteArray text = serverBlock(name, 80, docroot(name));
        text.insert(text.lastIndexOf('}'), extra);
        QSharedPointer<NCAVhost> vhost =
            store(name, 80, NCAVhost::OWNER_KOVO, QStringLiteral("%1/vhost_http_%2_80.conf").arg(sited(), name),
                  QString::fromUtf8(text), nodes);
        vhost->DOCUMENT_ROOT = vhost->REAL_DOCUMENT_ROOT = docroot(name);
        vhost->update(conn);
        return vhost;
    }
    template <class Event> void raise(int id)
    {
        Event event(id, config.get(), conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    }
    QList<QStringList> tasks() { return rows(QStringLiteral("select TASK_ID, NODE_ID, EXTRA_DATA from NCA_TASKS")); }

    std::unique_ptr<NCAVhostsHandler> handler;
    std::unique_ptr<VhostEventRecorder> recorder;
};
} // namespace

TEST_F(NCAVhostsHandlerTest, JoiningRedeploysTheClustersHostsAndQueuesOneRestart)
{
    QSharedPointer<NCAVhost> good = clusterHost(QStringLiteral("good.test"));
    // Certificate files that do not exist fail the check before anything is written.
    const QByteArray missing = install.path(QStringLiteral("etc/missing")).toUtf8();
    clusterHost(QStringLiteral("badssl.test"),
                "    ssl_certificate " + missing + ".crt;\n    ssl_certificate_key " + missing + ".key;\n");
    store(QStringLiteral("user.test"), 80, NCAVhost::OWNER_USER, QStringLiteral("/etc/u.conf"), QString(), {2});

    raise<NCAJoinClusterEvent>(5);

    EXPECT_EQ(TestFiles::read(good->CONFIG_FILE), good->TEXT.toUtf8());
    EXPECT_TRUE(QFileInfo(docroot(QStringLiteral("good.test"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("%1/vhost_http_badssl.test_80.conf").arg(sited())));
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("badssl.test:1:5"), QStringLiteral("badssl.test:2:0"),
                                       QStringLiteral("good.test:1:2"), QStringLiteral("good.test:2:0"),
                                       QStringLiteral("user.test:2:0")}));
    const QString checkError = rows(QStringLiteral("select STATUS_MESSAGE from NCA_VHOSTS_NODES where STATUS=5")).first().first();
    EXPECT_TRUE(checkError.contains(QLatin1String("missing.crt"))) << checkError.toStdString();
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("79 good.test:80")});
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_MESSAGES")).isEmpty());
    EXPECT_EQ(rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=1")), QList<QStringList>{{QStringLiteral("3")}});
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_EQ(tasks(), (QList<QStringList>{{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("[1]")}}));
    EXPECT_EQ(logged().count(QStringLiteral("is not a Kovo vhost, will not redeploy it")), 1);

    // The restart of this node ends: its pending rows are OK again, other rows stay.
    sql(QStringLiteral("update NCA_VHOSTS_NODES set STATUS=2 where NODE_ID=2 and VHOST_ID=%1").arg(good->ID));
    raise<NCANodeRestartEvent>(9);
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("badssl.test:1:5"), QStringLiteral("badssl.test:2:0"),
                                       QStringLiteral("good.test:1:0"), QStringLiteral("good.test:2:2"),
                                       QStringLiteral("user.test:2:0")}));
}

TEST_F(NCAVhostsHandlerTest, FailedRedeploysLeaveMessagesAndNoRestart)
{
    QSharedPointer<NCAVhost> a = clusterHost(QStringLiteral("a.test"));
    QSharedPointer<NCAVhost> b = clusterHost(QStringLiteral("b.test"));
    // Host files outside the sites directory are refused on every node.
    for (const QSharedPointer<NCAVhost>& vhost : {a, b}) {
        vhost->CONFIG_FILE = install.path(QStringLiteral("etc/nca.ini"));
        vhost->update(conn);
    }
    const QByteArray ini = install.readFile(QStringLiteral("etc/nca.ini"));
    raise<NCAEnableServerEvent>(12);

    EXPECT_EQ(install.readFile(QStringLiteral("etc/nca.ini")), ini);
    EXPECT_EQ(recorder->events, (QStringList{QStringLiteral("80 a.test:80"), QStringLiteral("80 b.test:80")}));
    EXPECT_TRUE(recorder->texts.first().startsWith(QLatin1String("Refusing to write vhost file outside the sites directory")));
    const QList<QStringList> messages = rows(QStringLiteral(
        "select NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, TYPE, DETAILS from NCA_MESSAGES order by MSG_KEY"));
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.first().mid(0, 5), (QStringList{QStringLiteral("1"), QStringLiteral("6"), QStringLiteral("a.test:80"),
                                                     QStringLiteral("2"), QStringLiteral("27")}));
    EXPECT_TRUE(messages.first().at(5).contains(QLatin1String("\"message\":")));
    EXPECT_TRUE(messages.first().at(5).contains(QLatin1Char('\n'))) << "formatted";
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("a.test:1:5"), QStringLiteral("a.test:2:0"),
                                       QStringLiteral("b.test:1:5"), QStringLiteral("b.test:2:0")}));
    EXPECT_TRUE(tasks().isEmpty());
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
}

TEST_F(NCAVhostsHandlerTest, LeavingKeepsTheClustersHostsAndDisablingRemovesThisNodesRowsAndProductFiles)
{
    QSharedPointer<NCAVhost> product = clusterHost(QStringLiteral("product.test"), QByteArray(), {1, 2});
    product->redeploy(conn, 1, config->_serverInfo);
    store(QStringLiteral("only-here.test"), 80, NCAVhost::OWNER_USER, QStringLiteral("/etc/o.conf"), QString(), {1});
    store(QStringLiteral("shared.test"), 80, NCAVhost::OWNER_MANAGED, QStringLiteral("/etc/s.conf"), QString(), {1, 2});
    sql(QStringLiteral("insert into NCA_VHOSTS_NODES (VHOST_ID, NODE_ID, STATUS) values (999, 1, 0)"));

    NCADisconnectClusterEvent disconnect(0, config.get(), conn.Get(), QString(), false);
    NCAEventDispatcher::get()->processEvent(disconnect);
    EXPECT_EQ(hostNames(), (QStringList{QStringLiteral("product.test:1"), QStringLiteral("shared.test:2")}));
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("product.test:1:2"), QStringLiteral("product.test:2:0"),
                                       QStringLiteral("shared.test:2:0")}));
    EXPECT_TRUE(QFileInfo::exists(product->CONFIG_FILE)) << "leaving touches no file";

    store(QStringLiteral("user.test"), 80, NCAVhost::OWNER_USER, QStringLiteral("/etc/u.conf"), QString(), {1});
    sql(QStringLiteral("delete from NCA_VHOSTS_NODES where NODE_ID=2"));
    raise<NCADisableServerEvent>(10);
    EXPECT_TRUE(nodeRows().isEmpty());
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("shared.test:2")}) << "not this node's any more";
    EXPECT_FALSE(QFileInfo::exists(product->CONFIG_FILE));
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/product.test"))));
    EXPECT_TRUE(logged().contains(QLatin1String("is a system vhost and will not be deleted from the file system")));
}

TEST_F(NCAVhostsHandlerTest, JoiningFromASingleServerRemovesItsHostsAndApplications)
{
    config->_nodeId = 0;
    QSharedPointer<NCAVhost> product = clusterHost(QStringLiteral("product.test"), QByteArray(), {0});
    product->redeploy(conn, 0, config->_serverInfo);
    const QString userConf = install.path(QStringLiteral("etc/webserver/user/u.conf"));
    TestFiles::write(userConf, "server {}\n");
    store(QStringLiteral("user.test"), 80, NCAVhost::OWNER_USER, userConf, QString(), {0});
    TestFiles::write(install.path(QStringLiteral("var/apps/http/app/index.php")), "<?php");
    TestFiles::write(install.path(QStringLiteral("var/apps/.hidden")), "stays");
    TestFiles::write(install.path(QStringLiteral("var/apps/top.txt")), "goes");

    struct Case
    {
        bool fromUpgrade;
        bool upgradeFrom56;
        bool hostsGo;
        bool appsGo;
    };
    const Case cases[] = {{false, true, false, false}, {true, false, false, true}, {false, false, true, true}};
    for (const Case& c : cases) {
        NCAJoinClusterEvent event(2, config.get(), conn.Get());
        event._fromUpgrade = c.fromUpgrade;
        event._joinInfo.upgradeFrom56 = c.upgradeFrom56;
        NCAEventDispatcher::get()->processEvent(event);
        EXPECT_EQ(hostNames().isEmpty(), c.hostsGo) << c.fromUpgrade << c.upgradeFrom56;
        EXPECT_EQ(nodeRows().isEmpty(), c.hostsGo);
        EXPECT_EQ(QFileInfo::exists(product->CONFIG_FILE), !c.hostsGo);
        EXPECT_EQ(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/app/index.php"))), !c.appsGo);
        EXPECT_EQ(QFileInfo::exists(install.path(QStringLiteral("var/apps/top.txt"))), !c.appsGo);
    }
    EXPECT_TRUE(QFileInfo::exists(userConf)) << "the user's own file stays";
    EXPECT_TRUE(QFileInfo::exists(install.path(QStringLiteral("var/apps/.hidden"))));
    EXPECT_TRUE(QFileInfo(install.path(QStringLiteral("var/apps/http/__default__/0"))).isDir());
    EXPECT_EQ(logged().count(QStringLiteral("onJoinClusterStarting:: Removing kovo server vhosts before joining cluster")), 3);
}

TEST_F(NCAVhostsHandlerTest, ApplicationsDirectoryOutsideTheInstallationIsNeverEmptied)
{
    QTemporaryDir outside;
    TestFiles::write(outside.filePath(QStringLiteral("precious/data")), "x");
    for (const QString& appsDir : {outside.path(), QStringLiteral("/"), QString(), install.root()}) {
        config->_appsDir = appsDir;
        NCAVhostsHandler::deleteAppsData(*config);
    }
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("precious/data"))));
    EXPECT_TRUE(QFileInfo::exists(install.path(QStringLiteral("etc/nca.ini"))));
    EXPECT_EQ(logged().count(QStringLiteral("Refusing to remove the contents of")), 4);
}

TEST_F(NCAVhostsHandlerTest, ChangedDirectivesAndExportsGetTheDirectiveHandlersOwnHandling)
{
    for (int id : {NCAEventId::DirectiveModified, NCAEventId::DirectiveWrittenToDisk}) {
        sql(QStringLiteral("delete from NCA_MESSAGES"));
        NCADirectiveModifiedEvent event(id, config.get(), conn.Get());
        event._name = QStringLiteral("memory_limit");
        event._oldValue = QStringLiteral("128M");
        event._newValue = QStringLiteral("256M");
        NCAEventDispatcher::get()->processEvent(event);
        EXPECT_EQ(rows(QStringLiteral("select NODE_ID, CONTEXT, MSG_KEY, TYPE, DETAILS from NCA_MESSAGES")),
                  (QList<QStringList>{{"1", "1", "memory_limit", "2", "[\"memory_limit\", \"128M\", \"256M\"]"}}))
            << id;
    }
    NCAConfigurationExportEvent exported(NCAEventId::ConfigurationExport, config.get(), conn.Get());
    NCAEventDispatcher::get()->processEvent(exported);
    EXPECT_TRUE(exported._files.contains(QStringLiteral("kovo_common_directives.sql")));
}
