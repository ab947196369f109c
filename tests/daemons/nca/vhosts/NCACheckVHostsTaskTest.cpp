// The scheduler's virtual-host detection over a real nginx configuration
// tree: the tables follow the configuration, and new, missing, modified and
// wrong-owner hosts are raised as events 79, 82, 83 and 92.
#include "NCACheckVHostsTask.h"
#include "KException.h"
#include "NCASchedulerThread.h"
#include "NCAVhostsTestSupport.h"

namespace
{
class NCACheckVHostsTaskTest : public NCAVhostsFixture
{
protected:
    void SetUp() override
    {
        NCAVhostsFixture::SetUp();
        if (HasFatalFailure())
            return;
        NCACheckVHostsTask::resetFirstRun();
    }
    void TearDown() override
    {
        recorder.reset();
        scheduler.reset();
        NCAVhostsFixture::TearDown();
    }

    /// A scheduler (never started) on the test's connection, and one pass.
    QStringList pass()
    {
        if (!scheduler) {
            scheduler.reset(new NCASchedulerThread(*config));
            recorder.reset(new VhostEventRecorder(scheduler->eventDispatcher()));
        }
        scheduler->config = *config;
        scheduler->connection = conn;
        recorder->events.clear();
        recorder->differences.clear();
        task.process(scheduler.get());
        return recorder->events;
    }
    QString userFile(const char* name) const
    {
        return install.path(QStringLiteral("etc/webserver/user/%1.conf").arg(QLatin1String(name)));
    }

    NCACheckVHostsTask task;
    std::unique_ptr<NCASchedulerThread> scheduler;
    std::unique_ptr<VhostEventRecorder> recorder;
};
} // namespace

TEST_F(NCACheckVHostsTaskTest, FirstPassWaitsAndUnknownWebServersAreLeftAlone)
{
    writeProductHost(QStringLiteral("shop.test"), 80, serverBlock(QStringLiteral("shop.test"), 80, QStringLiteral("/srv")));
    EXPECT_TRUE(pass().isEmpty());
    EXPECT_TRUE(hostNames().isEmpty());
    EXPECT_TRUE(logged().contains(QLatin1String("Checking VHOSTS first run - will wait for next time..")));

    config->_webServerType = QStringLiteral("lighttpd");
    EXPECT_TRUE(pass().isEmpty());
    EXPECT_TRUE(hostNames().isEmpty());
    EXPECT_TRUE(logged().contains(QLatin1String("Vhost check is ignored for unknown webserver type: lighttpd")));

    config->_webServerType = QStringLiteral("nginx");
    EXPECT_EQ(pass(), QStringList{QStringLiteral("79 shop.test:80")});
}

TEST_F(NCACheckVHostsTaskTest, TablesFollowTheConfigurationAndChangesAreRaised)
{
    const QByteArray shopText = serverBlock(QStringLiteral("shop.test"), 80, QStringLiteral("/srv/shop"));
    const QString shopFile = writeProductHost(QStringLiteral("shop.test"), 80, shopText);
    TestFiles::write(userFile("blog"), serverBlock(QStringLiteral("blog.test"), 8080, QStringLiteral("/srv/blog")));
    // A validation copy of the product is never stored, but still announced.
    writeProductHost(QStringLiteral("tmp.test_kovo_tmp_"), 81, serverBlock(QStringLiteral("tmp.test"), 81, QStringLiteral("/srv")));
    pass();

    EXPECT_EQ(pass(), (QStringList{QStringLiteral("79 blog.test:8080"), QStringLiteral("79 shop.test:80"),
                                   QStringLiteral("79 tmp.test:81")}));
    EXPECT_EQ(hostNames(), (QStringList{QStringLiteral("blog.test:0"), QStringLiteral("shop.test:1")}));
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("blog.test:1:0"), QStringLiteral("shop.test:1:0")}));
    EXPECT_EQ(NCAVhost::loadByName(conn, QStringLiteral("shop.test"), NCA_LOG)->TEXT.toUtf8(), shopText);
    QFile::remove(QStringLiteral("%1/vhost_http_tmp.test_kovo_tmp__81.conf").arg(sited()));

    // Unchanged: nothing raised; a pending restart keeps its status, any other status becomes OK.
    sql(QStringLiteral("update NCA_VHOSTS_NODES set STATUS=2 where VHOST_ID=(select ID from NCA_VHOSTS where NAME='shop.test')"));
    sql(QStringLiteral("update NCA_VHOSTS_NODES set STATUS=3, STATUS_MESSAGE='x' where VHOST_ID=(select ID from NCA_VHOSTS where NAME='blog.test')"));
    EXPECT_TRUE(pass().isEmpty());
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("blog.test:1:0"), QStringLiteral("shop.test:1:2")}));
    EXPECT_NE(rows(QStringLiteral("select STATUS_MESSAGE from NCA_VHOSTS_NODES where STATUS=0")).first().first(), QStringLiteral("x"));

    // A hand edit of the product's file is a modification with its difference text.
    TestFiles::write(shopFile, QByteArray(shopText).replace("/srv/shop", "/srv/other"));
    EXPECT_EQ(pass(), QStringList{QStringLiteral("83 shop.test:80")});
    EXPECT_TRUE(recorder->differences.first().contains(QLatin1String("-root /srv/shop;\n")))
        << recorder->differences.first().toStdString();
    EXPECT_TRUE(recorder->differences.first().contains(QLatin1String("+root /srv/other;\n")));
    TestFiles::write(shopFile, shopText);

    // The user's file is gone: missing. A new port for the same name is missing, not new, in that pass.
    QFile::remove(userFile("blog"));
    TestFiles::write(shopFile, QByteArray(shopText).replace("listen *:80;", "listen 127.0.0.1:80;"));
    EXPECT_EQ(pass(), (QStringList{QStringLiteral("82 blog.test:8080"), QStringLiteral("82 shop.test:80")}));
}

TEST_F(NCACheckVHostsTaskTest, MissingOnlyForThisNodesHostsAndTheClustersOwn)
{
    // Stored by other nodes, absent here: another node's user host is not
    // this node's to report; the cluster's product host is.
    store(QStringLiteral("elsewhere.test"), 80, NCAVhost::OWNER_USER, QStringLiteral("/etc/x.conf"), QString(), {2});
    store(QStringLiteral("cluster.test"), 80, NCAVhost::OWNER_KOVO,
          QStringLiteral("%1/vhost_http_cluster.test_80.conf").arg(sited()), QStringLiteral("server {}\n"), {2});
    store(QStringLiteral("mine.test"), 80, NCAVhost::OWNER_USER, QString(), QString(), {1});
    pass();
    EXPECT_EQ(pass(), (QStringList{QStringLiteral("82 cluster.test:80"), QStringLiteral("82 mine.test:80")}));
}

TEST_F(NCACheckVHostsTaskTest, KnownHostWithoutThisNodesRowGetsOnlyItsRowAndManagedNamesakesOfAnotherOwnerAreWrong)
{
    TestFiles::write(userFile("blog"), serverBlock(QStringLiteral("blog.test"), 8080, QStringLiteral("/srv/blog")));
    TestFiles::write(userFile("shared"), serverBlock(QStringLiteral("shared.test"), 80, QStringLiteral("/srv/s")));
    // Stored as managed, found as the user's own (no managed include): wrong owner.
    store(QStringLiteral("blog.test"), 8080, NCAVhost::OWNER_MANAGED, userFile("blog"), QString(), {1});
    // Stored by another node: this node adds only its row.
    store(QStringLiteral("shared.test"), 80, NCAVhost::OWNER_USER, userFile("shared"), QString(), {2});
    pass();
    EXPECT_EQ(pass(), (QStringList{QStringLiteral("92 blog.test:8080"), QStringLiteral("79 shared.test:80")}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_VHOSTS")).first().first(), QStringLiteral("2"));
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("blog.test:1:0"), QStringLiteral("shared.test:1:0"),
                                       QStringLiteral("shared.test:2:0")}));
}

TEST_F(NCACheckVHostsTaskTest, AddTaskStoresNewHostsPendingRestart)
{
    TestFiles::write(userFile("blog"), serverBlock(QStringLiteral("blog.test"), 8080, QStringLiteral("/srv/blog")));
    NCAVhost::List ok, missing, added, modified, wrong;
    NCACheckVHostsTask::checkVhosts(conn, *config, ok, missing, added, modified, wrong);
    ASSERT_EQ(added.size(), 1u);
    NCAVhost::List stored;
    NCACheckVHostsTask::addVhosts(conn, added, stored, config.get(), true);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_GT(stored.front()->ID, 0);
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("blog.test:1:2")});
    // A second insert of the same host stores nothing new and keeps the row.
    NCAVhost::List again;
    NCACheckVHostsTask::addVhosts(conn, added, again, config.get(), false);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("blog.test:1:2")});
}

TEST_F(NCACheckVHostsTaskTest, AHostWhoseRowCannotBeWrittenIsNotStoredHalf)
{
    TestFiles::write(userFile("a"), serverBlock(QStringLiteral("a.test"), 80, QStringLiteral("/srv/a")));
    TestFiles::write(userFile("b"), serverBlock(QStringLiteral("b.test"), 80, QStringLiteral("/srv/b")));
    NCAVhost::List ok, missing, added, modified, wrong;
    NCACheckVHostsTask::checkVhosts(conn, *config, ok, missing, added, modified, wrong);
    ASSERT_EQ(added.size(), 2u);
    // The node row of the second host fails: the first stays whole, the second leaves nothing.
    sql(isSqlite() ? QStringLiteral("CREATE TRIGGER refuse_b BEFORE INSERT ON NCA_VHOSTS_NODES WHEN "
                                    "(select NAME from NCA_VHOSTS where ID=NEW.VHOST_ID)='b.test' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                   : QStringLiteral("CREATE TRIGGER refuse_b BEFORE INSERT ON NCA_VHOSTS_NODES FOR EACH ROW "
                                    "IF (select NAME from NCA_VHOSTS where ID=NEW.VHOST_ID)='b.test' THEN "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF"));
    NCAVhost::List stored;
    EXPECT_THROW(NCACheckVHostsTask::addVhosts(conn, added, stored, config.get(), false), KException);
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("a.test:0")});
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("a.test:1:0")});
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_VHOSTS_BINDINGS")).first().first(), QStringLiteral("1"));
    // The connection is usable again afterwards: locks released, commits automatic.
    sql(QStringLiteral("DROP TRIGGER refuse_b"));
    NCAVhost::List again;
    NCACheckVHostsTask::addVhosts(conn, added, again, config.get(), false);
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("a.test:1:0"), QStringLiteral("b.test:1:0")}));
}

TEST_F(NCACheckVHostsTaskTest, InsideTheCallersTransactionTheHostsGoAllOrNothingWithIt)
{
    TestFiles::write(userFile("a"), serverBlock(QStringLiteral("a.test"), 80, QStringLiteral("/srv/a")));
    NCAVhost::List ok, missing, added, modified, wrong;
    NCACheckVHostsTask::checkVhosts(conn, *config, ok, missing, added, modified, wrong);
    ASSERT_EQ(added.size(), 1u);

    // The caller's later step fails: what the call stored goes back with the rest.
    conn->beginTransaction();
    NCAVhost::List stored;
    NCACheckVHostsTask::addVhosts(conn, added, stored, config.get(), true);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(conn->isInTransaction());
    conn->rollback();
    EXPECT_TRUE(hostNames().isEmpty()) << hostNames().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(nodeRows().isEmpty());
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_VHOSTS_BINDINGS")).first().first(), QStringLiteral("0"));

    // Committed, it is all there; other connections were never locked out.
    conn->beginTransaction();
    NCAVhost::List again;
    NCACheckVHostsTask::addVhosts(conn, added, again, config.get(), true);
    conn->commit();
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("a.test:0")});
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("a.test:1:2")});
}
