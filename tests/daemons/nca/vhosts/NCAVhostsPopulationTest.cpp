// The start-up steps over the virtual-host tables: an empty table takes the
// hosts of the node's nginx configuration, and on a cluster database the
// installed applications are attached again to hosts that exist. Built twice:
// on SQLite and, with KOVO_TEST_MARIADB, on MariaDB.
#include "NCAEventDispatcher.h"
#include "NCAVhostsPopulation.h"
#include "NCAVhostsTestSupport.h"

#ifdef KOVO_TEST_MARIADB
#define NCAVhostsPopulationTest NCAVhostsPopulationMariaDbTest
#endif

namespace
{
class NCAVhostsPopulationTest : public NCAVhostsFixture
{
protected:
    void userHosts(const QByteArray& text) { TestFiles::write(install.path(QStringLiteral("etc/webserver/user/a.conf")), text); }

    /// An installed application (a version active on node 1) bound on node 1 to the given vhost ids.
    void application(int id, const QString& url, const QList<int>& vhosts)
    {
        sql(QStringLiteral("insert into deployment_apps (app_id, base_url, user_app_name, is_defined) values "
                           "(%1, '%2', 'app%1', 0)")
                .arg(id)
                .arg(url));
        sql(QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id, "
                           "creation_time, is_stable) values (%1, %1, %2, 10, 1)")
                .arg(id)
                .arg(100 + id));
        sql(QStringLiteral("insert into deployment_app_status (app_version_id, status, node_id, install_path, "
                           "health_status) values (%1, 'ACTIVE', 1, '/apps/%1', 'HEALTH_OK')")
                .arg(id));
        for (int vhost : vhosts)
            sql(QStringLiteral("insert into deployment_apps_vhosts_status (app_id, vhost_id, node_id, status) values "
                               "(%1, %2, 1, 'ATTACHED')")
                    .arg(id)
                    .arg(vhost));
    }
    QStringList bindings(int appId)
    {
        QStringList result;
        for (const QStringList& row : rows(QStringLiteral("select vhost_id, status from deployment_apps_vhosts_status "
                                                          "where app_id = %1 and node_id = 1 order by vhost_id")
                                               .arg(appId)))
            result << row.join(QLatin1Char(' '));
        return result;
    }
    QStringList idsAndNames()
    {
        QStringList result;
        for (const QStringList& row : rows(QStringLiteral("select ID, NAME from NCA_VHOSTS order by ID")))
            result << row.join(QLatin1Char(' '));
        return result;
    }
};

TEST_F(NCAVhostsPopulationTest, AnEmptyTableTakesTheConfiguredHostsOnce)
{
    userHosts(serverBlock(QStringLiteral("shop.example"), 8080, QStringLiteral("/srv/shop")) +
              serverBlock(QStringLiteral("shop.example"), 8080, QStringLiteral("/srv/shop2")) +
              serverBlock(QStringLiteral("blog.example"), 80, QStringLiteral("/srv/blog")));
    VhostEventRecorder recorder(NCAEventDispatcher::get());
    // Through the daemon's start-up step.
    *NCA::_config = *config;
    nca->doPopuplateVHostsTable(conn);

    // The second block has the first one's unique name: matched, not inserted; both announced.
    EXPECT_EQ(hostNames(), (QStringList{QStringLiteral("blog.example:0"), QStringLiteral("shop.example:0")}));
    EXPECT_EQ(recorder.events, (QStringList{QStringLiteral("79 shop.example:8080"), QStringLiteral("79 shop.example:8080"),
                                            QStringLiteral("79 blog.example:80")}));
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("blog.example:1:0"), QStringLiteral("shop.example:1:0")}));
    EXPECT_EQ(logged().count(QStringLiteral("Popuplating NCA_VHOSTS table...")), 1);
    EXPECT_EQ(logged().count(QStringLiteral("Populating NCA_VHOSTS table... done")), 1);
    EXPECT_EQ(logged().count(QStringLiteral("to the database")), 2);
    EXPECT_EQ(logged().count(QStringLiteral("from the database")), 1);

    // A table with rows is left alone, not even the first line is logged.
    userHosts(serverBlock(QStringLiteral("new.example"), 80, QStringLiteral("/srv/new")));
    NCAVhostsPopulation::populate(conn, *config);
    EXPECT_EQ(hostNames().size(), 2);
    EXPECT_EQ(recorder.events.size(), 3);
    EXPECT_EQ(logged().count(QStringLiteral("Popuplating NCA_VHOSTS table...")), 1);
}

TEST_F(NCAVhostsPopulationTest, AConfigurationThatCannotBeReadRecordsNothing)
{
    struct Case
    {
        const char* type;
        const char* file;
        int errorLines;
    };
    // A main file that is not there holds no hosts; a web server without a
    // reader is an error. Either way the table stays empty for the next start.
    for (const Case& c :
         {Case{"nginx", "etc/webserver/missing.conf", 0}, Case{"lighttpd", "etc/webserver/nginx.conf", 1}}) {
        SCOPED_TRACE(c.type);
        config->_webServerType = QString::fromLatin1(c.type);
        config->_serverInfo = KovoServerInfo(install.root(), config->_webServerType);
        config->_webServerConfigFile = install.path(QString::fromLatin1(c.file));
        const int before = logged().count(QStringLiteral("doPopuplateVHostsTable:"));
        NCAVhostsPopulation::populate(conn, *config);
        EXPECT_EQ(logged().count(QStringLiteral("doPopuplateVHostsTable:")), before + c.errorLines);
        EXPECT_TRUE(hostNames().isEmpty());
    }
}

#ifndef KOVO_TEST_MARIADB

TEST_F(NCAVhostsPopulationTest, ASingleServerKeepsItsAttachments)
{
    fixAppsVhostsAttachements(conn, *config);
    fixAppsVhostsAttachements(conn, *config);
    EXPECT_EQ(logged().count(QStringLiteral("FixAppsVhostsAttachements begin")), 2);
    EXPECT_FALSE(logged().contains(QStringLiteral("FixAppsVhostsAttachements end")));
}

#else

TEST_F(NCAVhostsPopulationTest, ApplicationsAreAttachedAgainToHostsThatExist)
{
    const int shop = store(QStringLiteral("shop.example"), 8080, 0, QString(), QString(), {1})->ID;
    const int fallback = store(QStringLiteral("*"), 80, 0, QString(), QString(), {1})->ID;
    const int kept = store(QStringLiteral("kept.example"), 80, 0, QString(), QString(), {1})->ID;
    application(1, QStringLiteral("http://shop.example:8080/app"), {90, kept});
    application(2, QStringLiteral("http://<default-server>/x"), {91});
    application(3, QStringLiteral("http://nowhere.example/y"), {92});

    fixAppsVhostsAttachements(conn, *config);

    // The hosts found by name and port take the ids the applications remember.
    EXPECT_EQ(idsAndNames(), (QStringList{QStringLiteral("%1 kept.example").arg(kept), QStringLiteral("90 shop.example"),
                                          QStringLiteral("91 *")}));
    EXPECT_EQ(rows(QStringLiteral("select VHOST_ID from NCA_VHOSTS_BINDINGS order by VHOST_ID")),
              (QList<QStringList>{{QString::number(kept)}, {"90"}, {"91"}}));
    EXPECT_EQ(bindings(1), (QStringList{QStringLiteral("%1 ATTACHED").arg(kept), QStringLiteral("90 ATTACHED")}));
    EXPECT_EQ(bindings(2), QStringList{QStringLiteral("91 ATTACHED")});
    EXPECT_EQ(bindings(3), QStringList{QStringLiteral("92 ATTACHED")});
    const QString text = logged();
    EXPECT_TRUE(text.contains(QStringLiteral("Id OK: %1").arg(kept)));
    EXPECT_TRUE(text.contains(QStringLiteral("Updated vhost id %1 with orig id 90").arg(shop)));
    EXPECT_TRUE(text.contains(QStringLiteral("Updated vhost id %1 with orig id 91").arg(fallback)));
    EXPECT_TRUE(text.contains(QStringLiteral("Original vhosts: (90, %1)").arg(kept)) ||
                text.contains(QStringLiteral("Original vhosts: (%1, 90)").arg(kept)));
    EXPECT_TRUE(text.contains(QStringLiteral("Corrected vhosts: (92)")));

    // Once per process.
    fixAppsVhostsAttachements(conn, *config);
    EXPECT_EQ(logged().count(QStringLiteral("FixAppsVhostsAttachements begin")), 2);
    EXPECT_EQ(logged().count(QStringLiteral("FixAppsVhostsAttachements end")), 1);
}

TEST_F(NCAVhostsPopulationTest, AFailedRenameIsRememberedForTheNextApplication)
{
    const int shop = store(QStringLiteral("shop.example"), 8080, 0, QString(), QString(), {1})->ID;
    application(1, QStringLiteral("http://shop.example:8080/a"), {95});
    application(2, QStringLiteral("http://shop.example:8080/b"), {95});
    // The host's id cannot change: the applications take its present id.
    sql(QStringLiteral("CREATE TRIGGER no_renames BEFORE UPDATE ON NCA_VHOSTS_NODES FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no renames'"));

    NCAVhostsPopulation::ReplacementCache cache;
    NCAVhostsPopulation::reattachApps(conn, *config, cache);

    EXPECT_EQ(bindings(1), QStringList{QStringLiteral("%1 ATTACHED").arg(shop)});
    EXPECT_EQ(bindings(2), QStringList{QStringLiteral("%1 ATTACHED").arg(shop)});
    EXPECT_EQ(cache.value(95), qint64(shop));
    const QString text = logged();
    EXPECT_EQ(text.count(QStringLiteral("New id found:")), 1);
    EXPECT_EQ(text.count(QStringLiteral("New id from cache: %1").arg(shop)), 1);
    EXPECT_TRUE(text.contains(QStringLiteral("Could not update vhost id %1 with orig id 95").arg(shop)));
    // The failed rename changed none of the three tables.
    EXPECT_EQ(idsAndNames(), QStringList{QStringLiteral("%1 shop.example").arg(shop)});
    EXPECT_EQ(rows(QStringLiteral("select VHOST_ID from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QString::number(shop)}}));
}

#endif
} // namespace
