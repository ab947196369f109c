// The virtual-host tables and the per-node status rows on the node database:
// SQLite on a single server or, built with KOVO_TEST_MARIADB, the cluster's
// MySQL schema.
#include "NCAVhost.h"
#include "NCAVhostsNode.h"

#include "KException.h"
#include "TestLogCapture.h"
#include "ThrownText.h"
#include "VhostsTestDatabase.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#ifdef KOVO_TEST_MARIADB
// The same tests can be built against either database; the other names keep the two sets of
// results apart. Both definitions have to stand before the fixture classes, so that the classes
// and the TEST_F lines below are renamed together.
#define NCAVhostTablesTest NCAVhostTablesMariaDbTest
#define NCAVhostsNodeTest NCAVhostsNodeMariaDbTest
#endif

namespace
{
// Builds an unsaved record whose bindings carry the host's name, already sorted. The ports 80 and
// 443 therefore give a 443 binding at index 0 and a unique name ending in ":443". An empty port
// list leaves the record without bindings.
QSharedPointer<NCAVhost> host(const QString& name, std::initializer_list<int> ports, KDebug::StreamId log)
{
    QSharedPointer<NCAVhost> vhost(new NCAVhost(log, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    vhost->NAME = name;
    for (int port : ports) {
        NCAVhost::Binding b;
        b.ADDRESS = QStringLiteral("*");
        b.HOSTNAME = name;
        b.PORT = port;
        vhost->bindings.append(b);
    }
    vhost->sortBindings();
    return vhost;
}

// Turns a list into sorted id texts, so that two lists can be compared without depending on the
// order in which the database returned the rows. The order is textual, \"10\" before \"9\", which
// does no harm because both sides go through here.
QStringList ids(const NCAVhost::List& list)
{
    QStringList result;
    for (const QSharedPointer<NCAVhost>& v : list)
        result << QString::number(v->ID);
    result.sort();
    return result;
}

// Opens the test database for each test and gives the records a captured log. The member order
// matters: the application object is built before the database and destroyed after it, since Qt
// loads its SQL drivers as plugins and needs an application for that.
class NCAVhostTablesTest : public testing::Test
{
protected:
    void SetUp() override { database.open(); }

    KDbConnectionPtr conn() { return database.conn; }
    QList<QStringList> rows(const QString& select) { return database.rows(select); }

    // Inserts a new host and returns the record that was written, with the ID the database gave
    // it.
    QSharedPointer<NCAVhost> stored(const QString& name, std::initializer_list<int> ports)
    {
        QSharedPointer<NCAVhost> vhost = host(name, ports, capture.id());
        vhost->insertNew(conn());
        return vhost;
    }

    // QCoreApplication keeps a reference to this number, so it has to be a member declared before
    // app and not a local variable.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestLogCapture capture;
    VhostsTestDatabase database;
};

class NCAVhostsNodeTest : public NCAVhostTablesTest
{
protected:
    // Builds a status row without writing it. The default message is a null string, which ends up
    // in the table as NULL and not as an empty text.
    NCAVhostsNode nodeRow(int vhostId, int nodeId, NCAVhostsNode::Status status, const QString& message = QString())
    {
        NCAVhostsNode row(capture.id());
        row.vhostId = vhostId;
        row.nodeId = nodeId;
        row.status = status;
        row.statusMessage = message;
        return row;
    }

    // Returns status and message as texts; a database NULL shows as "NULL", an empty message as an
    // empty string. A pair without a row gives one marker text, so first() can be called on the
    // result in either case.
    QStringList statusOf(int vhostId, int nodeId)
    {
        const QList<QStringList> found = rows(QStringLiteral("select STATUS, STATUS_MESSAGE from NCA_VHOSTS_NODES "
                                                             "where VHOST_ID=%1 and NODE_ID=%2")
                                                  .arg(vhostId)
                                                  .arg(nodeId));
        return found.isEmpty() ? QStringList{QStringLiteral("<no row>")} : found.first();
    }
};
} // namespace

TEST_F(NCAVhostTablesTest, InsertNewStoresTheRowAndBindingsAndLoadsBack)
{
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real"));
    ASSERT_TRUE(QDir().mkpath(real));
    const QString link = dir.filePath(QStringLiteral("docroot"));
    ASSERT_TRUE(QFile::link(real, link));

    QSharedPointer<NCAVhost> vhost = host(QStringLiteral("shop.test"), {80, 443}, capture.id());
    vhost->TEXT = QStringLiteral("<VirtualHost *:80>\nServerName shöp.test\n</VirtualHost>\n");
    // The link itself is stored as the document root, it is cleaned as text but not followed.
    vhost->setDocumentRoot(link);
    vhost->OWNER = NCAVhost::OWNER_KOVO;
    vhost->CONFIG_FILE = QStringLiteral("/opt/kovo/etc/sites.d/vhost_http_shop.test_80.conf");
    vhost->IS_DEFAULT = true;
    vhost->TEMPLATE = QStringLiteral("<VirtualHost *:${port}>");
    vhost->CRT_FILE = QStringLiteral("/etc/ssl/shop.crt");
    vhost->CRT_KEY_FILE = QStringLiteral("/etc/ssl/shop.key");
    vhost->CRT_CHAIN_FILE = QStringLiteral("/etc/ssl/chain.crt");
    vhost->SSL_APP_NAME = QStringLiteral("shop");
    vhost->APPLICATION_POOL = QStringLiteral("pool");
    vhost->REAL_DOCUMENT_ROOT = real;
    // This value must not reach the table: an insert fills the ORIG_DOCUMENT_ROOT column from
    // REAL_DOCUMENT_ROOT, as the select below shows.
    vhost->ORIG_DOCUMENT_ROOT = QStringLiteral("/not/stored");
    // A fixed time in the past shows that the creation stamp is stored as given, while
    // LAST_UPDATED is set at the time of writing.
    vhost->CREATED_AT = 1700000000;
    // Taken before the insert, so the stored stamp can be equal or later but not earlier, even
    // within the same second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    vhost->insertNew(conn());
    ASSERT_GT(vhost->ID, 0);

    EXPECT_EQ(rows(QStringLiteral("select UNIQUE_NAME, ORIG_DOCUMENT_ROOT, CREATED_AT from NCA_VHOSTS")),
              (QList<QStringList>{{QStringLiteral("shop.test:443"), real, QStringLiteral("1700000000")}}));
    const QList<QStringList> stamp = rows(QStringLiteral("select LAST_UPDATED from NCA_VHOSTS"));
    ASSERT_EQ(stamp.size(), 1);
    EXPECT_GE(stamp.first().first().toLongLong(), before);

    QSharedPointer<NCAVhost> loaded = NCAVhost::loadById(conn(), vhost->ID, capture.id());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->log, capture.id());
    EXPECT_EQ(loaded->NAME, vhost->NAME);
    EXPECT_EQ(loaded->TEXT, vhost->TEXT);
    EXPECT_EQ(loaded->DOCUMENT_ROOT, link);
    EXPECT_EQ(loaded->OWNER, 1);
    EXPECT_EQ(loaded->CONFIG_FILE, vhost->CONFIG_FILE);
    EXPECT_TRUE(loaded->IS_DEFAULT);
    EXPECT_EQ(loaded->TEMPLATE, vhost->TEMPLATE);
    EXPECT_EQ(loaded->CRT_FILE, vhost->CRT_FILE);
    EXPECT_EQ(loaded->CRT_KEY_FILE, vhost->CRT_KEY_FILE);
    EXPECT_EQ(loaded->CRT_CHAIN_FILE, vhost->CRT_CHAIN_FILE);
    EXPECT_EQ(loaded->SSL_APP_NAME, vhost->SSL_APP_NAME);
    EXPECT_EQ(loaded->APPLICATION_POOL, vhost->APPLICATION_POOL);
    EXPECT_EQ(loaded->REAL_DOCUMENT_ROOT, real);
    // The loaded record has the real path here, not the "/not/stored" that the written record
    // still holds in memory.
    EXPECT_EQ(loaded->ORIG_DOCUMENT_ROOT, real);
    EXPECT_EQ(loaded->CREATED_AT, 1700000000);
    // Needs the bindings to be loaded too, since the unique name and the binding keys both come
    // from them.
    EXPECT_TRUE(loaded->sameAs(vhost));
    ASSERT_EQ(loaded->bindings.size(), 2);
    EXPECT_EQ(loaded->bindings.at(0).PORT, 443);
    EXPECT_EQ(loaded->bindings.at(0).HOSTNAME, QStringLiteral("shop.test"));
    EXPECT_EQ(loaded->bindings.at(0).ADDRESS, QStringLiteral("*"));
    EXPECT_EQ(loaded->local_id, 0);

    // An unknown id gives a null pointer and no exception, so a caller has to test the result
    // before using it.
    EXPECT_FALSE(NCAVhost::loadById(conn(), vhost->ID + 100, capture.id()));
}

TEST_F(NCAVhostTablesTest, HostWithoutBindingsGetsTheDefaultBindingWithItsSslFlag)
{
    QSharedPointer<NCAVhost> vhost = host(QStringLiteral("shop"), {}, capture.id());
    vhost->IS_SSL = 1;
    // The insert gives a host without bindings one default binding, in the table and in the record
    // alike. It has port -1, an empty host name and address, and the SSL flag of the host.
    vhost->insertNew(conn());
    EXPECT_EQ(rows(QStringLiteral("select UNIQUE_NAME from NCA_VHOSTS")),
              (QList<QStringList>{{QStringLiteral("shop:-1")}}));
    EXPECT_EQ(rows(QStringLiteral("select IS_SSL, HOSTNAME, PORT, ADDRESS from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QStringLiteral("1"), QString(), QStringLiteral("-1"), QString()}}));
    ASSERT_EQ(vhost->bindings.size(), 1);
    EXPECT_EQ(vhost->bindings.at(0).PORT, -1);
    EXPECT_TRUE(vhost->bindings.at(0).IS_SSL);
}

TEST_F(NCAVhostTablesTest, BindingsAreStoredWithTheHostsSslFlagAndReadWithoutTheirOwn)
{
    QSharedPointer<NCAVhost> vhost = host(QStringLiteral("shop"), {80, 443}, capture.id());
    // With both flags of the host off, a set flag on the binding alone is enough to store 1, and
    // the 80 binding stays at 0.
    vhost->bindings[0].IS_SSL = true; // the 443 binding
    vhost->insertNew(conn());
    EXPECT_EQ(rows(QStringLiteral("select PORT, IS_SSL from NCA_VHOSTS_BINDINGS order by PORT")),
              (QList<QStringList>{{QStringLiteral("80"), QStringLiteral("0")},
                                  {QStringLiteral("443"), QStringLiteral("1")}}));

    QSharedPointer<NCAVhost> loaded = NCAVhost::loadById(conn(), vhost->ID, capture.id());
    ASSERT_EQ(loaded->bindings.size(), 2);
    // The stored 1 is not read back into the binding, so after loading, the flag of a single
    // binding says nothing about its row.
    EXPECT_FALSE(loaded->bindings.at(0).IS_SSL);
    EXPECT_FALSE(loaded->bindings.at(1).IS_SSL);

    loaded->IS_SSL = 1;
    // Neither binding has its own flag now, yet both rows get 1: the host's flag covers all its
    // bindings.
    loaded->update(conn());
    EXPECT_EQ(rows(QStringLiteral("select PORT, IS_SSL from NCA_VHOSTS_BINDINGS order by PORT")),
              (QList<QStringList>{{QStringLiteral("80"), QStringLiteral("1")},
                                  {QStringLiteral("443"), QStringLiteral("1")}}));
}

TEST_F(NCAVhostTablesTest, UpdateRewritesTheRowButKeepsSslAppNameAndOrigDocRoot)
{
    QSharedPointer<NCAVhost> fresh = host(QStringLiteral("shop"), {80}, capture.id());
    // A record with ID -1 has no row to update. The call throws before anything is written, which
    // the empty table confirms.
    EXPECT_EQ(thrownText([&] { fresh->update(conn()); }), QStringLiteral("Can not update vhost with dbId=-1"));
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS")).isEmpty());

    QSharedPointer<NCAVhost> vhost = stored(QStringLiteral("shop"), {80});
    // Written past the record, so the two columns have values that the later update would visibly
    // overwrite if it touched them.
    database.exec(QStringLiteral("update NCA_VHOSTS set ORIG_DOCUMENT_ROOT='/orig', SSL_APP_NAME='keep'"));
    QSharedPointer<NCAVhost> loaded = NCAVhost::loadById(conn(), vhost->ID, capture.id());
    loaded->SSL_APP_NAME = QStringLiteral("changed");
    loaded->ORIG_DOCUMENT_ROOT = QStringLiteral("/changed");
    loaded->APPLICATION_POOL = QStringLiteral("newpool");
    loaded->NAME = QStringLiteral("shop2");
    loaded->bindings[0].PORT = 8080;
    // The update computes the unique name anew from the changed name and port, and it replaces the
    // binding rows, so no row for port 80 is left. The changed SSL_APP_NAME and ORIG_DOCUMENT_ROOT
    // exist only in memory.
    loaded->update(conn());
    EXPECT_EQ(rows(QStringLiteral("select NAME, UNIQUE_NAME, SSL_APP_NAME, ORIG_DOCUMENT_ROOT, APPLICATION_POOL from "
                                  "NCA_VHOSTS")),
              (QList<QStringList>{{QStringLiteral("shop2"), QStringLiteral("shop2:8080"), QStringLiteral("keep"),
                                   QStringLiteral("/orig"), QStringLiteral("newpool")}}));
    EXPECT_EQ(rows(QStringLiteral("select PORT from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QStringLiteral("8080")}}));

    // An update without bindings leaves the host without binding rows.
    loaded->bindings.clear();
    // An insert would add a default binding here, an update does not.
    loaded->update(conn());
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS_BINDINGS")).isEmpty());
}

TEST_F(NCAVhostTablesTest, InsertOrIgnoreTakesTheStoredIdOrFillsTheLegacyColumns)
{
    QSharedPointer<NCAVhost> first = host(QStringLiteral("shop"), {80}, capture.id());
    // On a new host this inserts the row and also fills the ADDRESS and PORT columns of the host
    // table itself from the first binding.
    first->insertOrIgnore(conn());
    ASSERT_GT(first->ID, 0);
    EXPECT_EQ(rows(QStringLiteral("select ADDRESS, PORT from NCA_VHOSTS")),
              (QList<QStringList>{{QStringLiteral("*"), QStringLiteral("80")}}));

    QSharedPointer<NCAVhost> again = host(QStringLiteral("shop"), {80}, capture.id());
    again->TEXT = QStringLiteral("not written");
    // The host is found by its unique name and binding, so the record just takes over the stored
    // ID. Its text is not written, and no second set of bindings appears.
    again->insertOrIgnore(conn());
    EXPECT_EQ(again->ID, first->ID);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_VHOSTS")), (QList<QStringList>{{QStringLiteral("1")}}));
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QStringLiteral("1")}}));

    QSharedPointer<NCAVhost> otherPort = host(QStringLiteral("shop"), {8080}, capture.id());
    otherPort->insertOrIgnore(conn());
    // The port is part of the identity: the same name on 8080 is another host with a row of its
    // own.
    EXPECT_NE(otherPort->ID, first->ID);
    EXPECT_EQ(rows(QStringLiteral("select ADDRESS, PORT, UNIQUE_NAME from NCA_VHOSTS order by ID")),
              (QList<QStringList>{{QStringLiteral("*"), QStringLiteral("80"), QStringLiteral("shop:80")},
                                  {QStringLiteral("*"), QStringLiteral("8080"), QStringLiteral("shop:8080")}}));
}

TEST_F(NCAVhostTablesTest, InsertOrIgnoreFindsAHostStoredWithoutBindings)
{
    // Its default binding is stored with an empty address, which the lookup compares with '='.
    QSharedPointer<NCAVhost> bare = host(QStringLiteral("bare"), {}, capture.id());
    bare->insertOrIgnore(conn());
    QSharedPointer<NCAVhost> again = host(QStringLiteral("bare"), {}, capture.id());
    again->insertOrIgnore(conn());
    // If the address had been stored as NULL, the comparison would match nothing and the second
    // call would not find the row.
    EXPECT_EQ(again->ID, bare->ID);
    EXPECT_EQ(rows(QStringLiteral("select ADDRESS, PORT from NCA_VHOSTS")),
              (QList<QStringList>{{QString(), QStringLiteral("-1")}}));
}

TEST_F(NCAVhostTablesTest, InsertOrReplaceReplacesTheRowOfTheSameUniqueName)
{
    QSharedPointer<NCAVhost> first = stored(QStringLiteral("shop"), {80});
    QSharedPointer<NCAVhost> second = host(QStringLiteral("shop"), {80}, capture.id());
    second->TEXT = QStringLiteral("replacement");
    // The old row goes and a new one with a new ID takes its place. The first record still holds
    // the old ID, which no longer leads to a row.
    second->insertOrReplace(conn());
    EXPECT_NE(second->ID, first->ID);
    EXPECT_EQ(rows(QStringLiteral("select ID, TEXT from NCA_VHOSTS")),
              (QList<QStringList>{{QString::number(second->ID), QStringLiteral("replacement")}}));

    // A plain insert of the same unique name is refused by the schema.
    QSharedPointer<NCAVhost> duplicate = host(QStringLiteral("shop"), {80}, capture.id());
    // "shop:80" is already taken, and the database's refusal reaches the caller as a KException.
    EXPECT_THROW(duplicate->insertNew(conn()), KException);
}

TEST_F(NCAVhostTablesTest, ReadersFindHostsByNameAnyPortIdsAndNodeStatus)
{
    EXPECT_TRUE(NCAVhost::isEmpty(conn(), capture.id()));
    // The sorted order is 80, 8443, since '0' is lower than '4' at the second digit; the lookups
    // by unique name below depend on it.
    QSharedPointer<NCAVhost> shop = stored(QStringLiteral("shop"), {80, 8443});
    QSharedPointer<NCAVhost> blog = stored(QStringLiteral("blog"), {80});
    QSharedPointer<NCAVhost> wiki = stored(QStringLiteral("wiki"), {81});
    EXPECT_FALSE(NCAVhost::isEmpty(conn(), capture.id()));

    EXPECT_EQ(NCAVhost::loadByName(conn(), QStringLiteral("blog"), capture.id())->ID, blog->ID);
    EXPECT_FALSE(NCAVhost::loadByName(conn(), QStringLiteral("nothing"), capture.id()));

    // By any binding's port, and the record comes with all its bindings.
    QSharedPointer<NCAVhost> bySecondPort = NCAVhost::loadByNameAndPort(conn(), QStringLiteral("shop"), 80, capture.id());
    ASSERT_TRUE(bySecondPort);
    EXPECT_EQ(bySecondPort->ID, shop->ID);
    EXPECT_EQ(bySecondPort->NAME, QStringLiteral("shop"));
    EXPECT_EQ(bySecondPort->bindings.size(), 2);
    EXPECT_EQ(NCAVhost::getVhostIdByNameAndPort(conn(), QStringLiteral("shop"), 8443, capture.id()), shop->ID);
    // Port 81 exists, but it belongs to "wiki". Name and port have to match on the same host, and
    // the id lookup reports a miss as -1, where the loader returns null.
    EXPECT_EQ(NCAVhost::getVhostIdByNameAndPort(conn(), QStringLiteral("shop"), 81, capture.id()), -1);
    EXPECT_FALSE(NCAVhost::loadByNameAndPort(conn(), QStringLiteral("shop"), 81, capture.id()));
    // "80" sorts before "8443": the unique name takes the port of the first binding in that order.
    EXPECT_EQ(NCAVhost::getVhostIdByUniqueName(conn(), QStringLiteral("shop:80"), capture.id()), shop->ID);
    EXPECT_EQ(NCAVhost::getVhostIdByUniqueName(conn(), QStringLiteral("shop:8443"), capture.id()), -1);

    EXPECT_EQ(ids(NCAVhost::loadAll(conn(), capture.id())),
              ids({shop, blog, wiki}));
    // The overload that takes the bare Qt database has to find the same hosts as the one with the
    // connection object.
    EXPECT_EQ(ids(NCAVhost::loadAll(conn()->getDatabase(), capture.id())), ids({shop, blog, wiki}));
    // The unknown id 999 is left out without an error, so the result can be shorter than the list
    // of ids.
    EXPECT_EQ(ids(NCAVhost::loadByIds(conn(), {wiki->ID, shop->ID, 999}, capture.id())), ids({shop, wiki}));
    EXPECT_TRUE(NCAVhost::loadByIds(conn(), {}, capture.id()).empty());

    NCAVhostsNode row(capture.id());
    row.vhostId = blog->ID;
    row.nodeId = 3;
    // The insert also sets row.id, which the check of local_id at the end needs.
    row.insert(conn());
    NCAVhostsNode otherNode(capture.id());
    otherNode.vhostId = wiki->ID;
    otherNode.nodeId = 4;
    otherNode.insert(conn());

    // "wiki" has a status row, but on node 4, so for node 3 it is missing just like "shop".
    EXPECT_EQ(ids(NCAVhost::loadMissingForNodeId(conn(), 3, capture.id())), ids({shop, wiki}));
    for (const QSharedPointer<NCAVhost>& v : NCAVhost::loadAllWithStatus(conn(), 3, capture.id())) {
        // local_id is the ID of the status row on the given node. Hosts without one, among them
        // "wiki" with its row on node 4, are listed as well and get 0.
        EXPECT_EQ(v->local_id, v->ID == blog->ID ? row.id : 0) << v->NAME.toStdString();
        EXPECT_FALSE(v->bindings.isEmpty());
    }
}

TEST_F(NCAVhostTablesTest, UpdateIdMovesBindingsAndNodeRows)
{
    QSharedPointer<NCAVhost> vhost = stored(QStringLiteral("shop"), {80, 443});
    NCAVhostsNode row(capture.id());
    row.vhostId = vhost->ID;
    row.nodeId = 0;
    row.insert(conn());

    // Changes the ID in the host table and in the two tables that refer to it, and then in the
    // record. A binding left under the old ID would no longer be found when the host is loaded.
    vhost->updateId(conn(), 500);
    EXPECT_EQ(vhost->ID, 500);
    EXPECT_EQ(rows(QStringLiteral("select ID from NCA_VHOSTS")), (QList<QStringList>{{QStringLiteral("500")}}));
    EXPECT_EQ(rows(QStringLiteral("select distinct VHOST_ID from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QStringLiteral("500")}}));
    EXPECT_EQ(rows(QStringLiteral("select VHOST_ID from NCA_VHOSTS_NODES")),
              (QList<QStringList>{{QStringLiteral("500")}}));
    EXPECT_EQ(NCAVhost::loadById(conn(), 500, capture.id())->bindings.size(), 2);
}

TEST_F(NCAVhostTablesTest, SingleColumnUpdatesRefuseNewRecordsWithTheLongForm)
{
    QSharedPointer<NCAVhost> fresh = host(QStringLiteral("shop"), {80}, capture.id());
    const QString owner = thrownText([&] { fresh->updateOwner(conn()); });
    // The message ends with the whole long form of the record, so an unsaved host can be
    // recognised in the log without an ID.
    EXPECT_EQ(owner, QStringLiteral("Can not update owner for vhost with database ID=-1. Vhost: ") + fresh->toString(false));
    EXPECT_TRUE(thrownText([&] { fresh->updateOrigDocRoot(conn()); })
                    .startsWith(QLatin1String("Can not update orig doc root for vhost with database ID=-1. Vhost: ")));
    EXPECT_TRUE(thrownText([&] { fresh->updateRealDocRoot(conn()); })
                    .startsWith(QLatin1String("Can not update real doc root for vhost with database ID=-1. Vhost: ")));
    // Reading is refused as well: without an ID there are no rows that could belong to the record.
    EXPECT_EQ(thrownText([&] { fresh->loadBindings(conn()); }),
              QStringLiteral("Can not load bindings for vhost with dbId=-1"));

    QSharedPointer<NCAVhost> vhost = stored(QStringLiteral("shop"), {80});
    // A small fixed stamp makes a change visible: the final select still finds 5, so these updates
    // write their own column and do not count as a modification of the host.
    database.exec(QStringLiteral("update NCA_VHOSTS set LAST_UPDATED=5"));
    vhost->OWNER = NCAVhost::OWNER_MANAGED;
    vhost->ORIG_DOCUMENT_ROOT = QStringLiteral("/orig");
    vhost->REAL_DOCUMENT_ROOT = QStringLiteral("/real");
    vhost->updateOwner(conn());
    vhost->updateOrigDocRoot(conn());
    vhost->updateRealDocRoot(conn());
    EXPECT_EQ(rows(QStringLiteral("select OWNER, ORIG_DOCUMENT_ROOT, REAL_DOCUMENT_ROOT, LAST_UPDATED from NCA_VHOSTS")),
              (QList<QStringList>{{QStringLiteral("2"), QStringLiteral("/orig"), QStringLiteral("/real"),
                                   QStringLiteral("5")}}));
}

TEST_F(NCAVhostTablesTest, DeleteByIdSparesHostsStillHeldAndCleansBindings)
{
    QSharedPointer<NCAVhost> listed = stored(QStringLiteral("listed"), {80});
    QSharedPointer<NCAVhost> free = stored(QStringLiteral("free"), {80, 443});
    NCAVhostsNode row(capture.id());
    row.vhostId = listed->ID;
    row.nodeId = 2;
    row.insert(conn());

    // A status row on any node holds the host, here on node 2. The call then leaves both the host
    // and its binding row in place and throws nothing, so the caller cannot tell from it whether
    // the host was deleted.
    NCAVhost::deleteById(conn(), listed->ID, capture.id());
    NCAVhost::deleteById(conn(), free->ID, capture.id());
    EXPECT_EQ(rows(QStringLiteral("select NAME from NCA_VHOSTS")), (QList<QStringList>{{QStringLiteral("listed")}}));
    EXPECT_EQ(rows(QStringLiteral("select distinct VHOST_ID from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QString::number(listed->ID)}}));
    // The line is written before it is known whether the host goes, so it appears for the spared
    // host too. It records the attempt and does not prove a deletion.
    EXPECT_EQ(capture.linesWith(QStringLiteral("NCAVhost::deleteById: Deleting vhost")).size(), 2);
    EXPECT_EQ(capture.linesWith(QStringLiteral("SYSTEM")).size(), 2);

    if (database.isMySql()) {
        // In the cluster schema an application bound to the host keeps it too.
        QSharedPointer<NCAVhost> bound = stored(QStringLiteral("bound"), {80});
        // This host has no status row, so the application's row alone has to keep it from being
        // deleted.
        database.exec(QStringLiteral("insert into deployment_apps_vhosts_status (app_id, vhost_id, node_id) values (1, %1, 0)")
                          .arg(bound->ID));
        NCAVhost::deleteById(conn(), bound->ID, capture.id());
        EXPECT_TRUE(NCAVhost::loadById(conn(), bound->ID, capture.id()));
    }

    // Unlike the deletion by id this spares nothing: "listed" still has its status row and is
    // removed all the same, together with the bindings.
    NCAVhost::deleteAll(conn(), capture.id());
    EXPECT_TRUE(NCAVhost::isEmpty(conn(), capture.id()));
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS_BINDINGS")).isEmpty());
}

TEST_F(NCAVhostTablesTest, ListsInTheLogNameHostsByUniqueName)
{
    // At this level the first list call stays silent, because it writes in more detail than DBG1,
    // while the second writes one line for each host.
    KDebug::setDebugLevel(capture.id(), KDebug::KDBG1);
    const NCAVhost::List list{host(QStringLiteral("a"), {80}, capture.id()), host(QStringLiteral("b"), {}, capture.id())};
    NCAVhost::printVhosts(list, capture.id());
    EXPECT_TRUE(capture.text().isEmpty());
    NCAVhost::printVhostsDBG1(list, capture.id());
    EXPECT_EQ(capture.linesWith(QStringLiteral("DBG1")).size(), 2);
    // The host without bindings appears with port -1, as in its unique name.
    EXPECT_EQ(capture.linesWith(QStringLiteral("b:-1")).size(), 1);
}

#ifdef KOVO_TEST_MARIADB
TEST_F(NCAVhostTablesTest, MySqlRejectsAnEmptyInListSoNoStatementIsSent)
{
    QSqlQuery query(conn()->getDatabase());
    // SQLite accepts an empty list here and MySQL does not, so just this build can show that
    // loadByIds has to return early when there are no ids.
    EXPECT_FALSE(query.exec(QStringLiteral("select * from NCA_VHOSTS where ID IN ()")));
    EXPECT_TRUE(NCAVhost::loadByIds(conn(), {}, capture.id()).empty());
}
#endif

// --- Per-node status ---------------------------------------------------------------------------

TEST_F(NCAVhostsNodeTest, MissingPairLoadsAsTheEmptyRecordOnTheGivenStream)
{
    // A missing pair is no error and gives a default record. Its status is VHOST_OK and its node
    // 0, both of which also occur in real rows, so a caller has to look at the id of -1 to know
    // that nothing was found.
    const NCAVhostsNode none = NCAVhostsNode::loadByVhostIdAndNodeId(conn(), 1, 2, capture.id());
    EXPECT_EQ(none.id, -1);
    EXPECT_EQ(none.vhostId, -1);
    EXPECT_EQ(none.nodeId, 0);
    EXPECT_EQ(none.status, NCAVhostsNode::VHOST_OK);
    EXPECT_TRUE(none.statusMessage.isEmpty());
    EXPECT_EQ(none.log, capture.id());
    EXPECT_TRUE(NCAVhostsNode::getAllByVhostId(conn(), 1, capture.id()).isEmpty());
}

TEST_F(NCAVhostsNodeTest, InsertReplacesThePairsRowAndInsertOrIgnoreKeepsIt)
{
    NCAVhostsNode first = nodeRow(10, 1, NCAVhostsNode::VHOST_PENDING_RESTART, QStringLiteral("written"));
    first.insert(conn());
    ASSERT_GT(first.id, 0);

    NCAVhostsNode ignored = nodeRow(10, 1, NCAVhostsNode::VHOST_OK, QStringLiteral("ignored"));
    // The pair of host and node already has a row, and that row keeps its status and message.
    ignored.insertOrIgnore(conn());
    EXPECT_EQ(statusOf(10, 1), (QStringList{QStringLiteral("2"), QStringLiteral("written")}));

    NCAVhostsNode replacing = nodeRow(10, 1, NCAVhostsNode::VHOST_CREATE_ERROR, QStringLiteral("failed"));
    replacing.insert(conn());
    // The table holds one row per pair. Replacing deletes the old row, so the new one has another
    // ID and an ID remembered from before is stale.
    EXPECT_NE(replacing.id, first.id);
    EXPECT_EQ(rows(QStringLiteral("select ID, STATUS, STATUS_MESSAGE from NCA_VHOSTS_NODES")),
              (QList<QStringList>{
                  {QString::number(replacing.id), QStringLiteral("5"), QStringLiteral("failed")}}));

    NCAVhostsNode added = nodeRow(11, 1, NCAVhostsNode::VHOST_OK);
    added.insertOrIgnore(conn());
    // When there is no row yet, the same call inserts one and sets the id in the record.
    EXPECT_GT(added.id, 0);
    const NCAVhostsNode loaded = NCAVhostsNode::loadByVhostIdAndNodeId(conn(), 11, 1, capture.id());
    EXPECT_EQ(loaded.id, added.id);
    EXPECT_EQ(loaded.vhostId, 11);
    EXPECT_EQ(loaded.nodeId, 1);
    // A row that was found logs to STDERR, whereas the default record for a missing pair has the
    // stream that was passed in.
    EXPECT_EQ(loaded.log, KDebug::STDERR);
}

TEST_F(NCAVhostsNodeTest, StatusTransitions)
{
    // Three starting points: a pending restart without a message, a modified host, and the same
    // first host pending on another node, to show that the calls for node 0 leave node 7 alone.
    nodeRow(1, 0, NCAVhostsNode::VHOST_PENDING_RESTART).insert(conn());
    nodeRow(2, 0, NCAVhostsNode::VHOST_MODIFIED, QStringLiteral("[\"diff\"]")).insert(conn());
    nodeRow(1, 7, NCAVhostsNode::VHOST_PENDING_RESTART, QStringLiteral("other node")).insert(conn());

    // The routine check leaves a pending restart alone and sets any other status.
    NCAVhostsNode::updateStatusIfNotPendingRestart(conn(), 1, 0, NCAVhostsNode::VHOST_OK, QStringLiteral(""), capture.id());
    NCAVhostsNode::updateStatusIfNotPendingRestart(conn(), 2, 0, NCAVhostsNode::VHOST_OK, QStringLiteral(""), capture.id());
    // Neither the status nor the message was touched: the message is still NULL and not the empty
    // text that was passed in.
    EXPECT_EQ(statusOf(1, 0), (QStringList{QStringLiteral("2"), QStringLiteral("NULL")}));
    EXPECT_EQ(statusOf(2, 0), (QStringList{QStringLiteral("0"), QString()}));

    NCAVhostsNode::updateStatusIfNotPendingRestart(conn(), 2, 0, NCAVhostsNode::VHOST_WRONG_OWNER,
                                                   QStringLiteral("Enable Deployment configuration hasn't been "
                                                                  "applied on this vhost"),
                                                   capture.id());
    // The status was 0 by now and not a pending restart, so the new one is accepted.
    EXPECT_EQ(statusOf(2, 0).first(), QStringLiteral("4"));

    // The modified handler sets the status through the loaded row; the record keeps its fields.
    NCAVhostsNode loaded = NCAVhostsNode::loadByVhostIdAndNodeId(conn(), 2, 0, capture.id());
    loaded.updateStatus(conn(), NCAVhostsNode::VHOST_MODIFIED, QStringLiteral("[\"-a\",\"+b\"]"));
    EXPECT_EQ(statusOf(2, 0), (QStringList{QStringLiteral("3"), QStringLiteral("[\"-a\",\"+b\"]")}));
    // The call writes to the table only. The record still says 4 while its row says 3, so it has
    // to be loaded again before its status is used.
    EXPECT_EQ(loaded.status, NCAVhostsNode::VHOST_WRONG_OWNER);

    NCAVhostsNode::updateStatus(conn(), 2, 0, NCAVhostsNode::VHOST_CREATE_ERROR, QStringLiteral("boom"), capture.id());
    // The static form needs no loaded row, it finds it by host and node, and it overwrites
    // whatever status is there.
    EXPECT_EQ(statusOf(2, 0), (QStringList{QStringLiteral("5"), QStringLiteral("boom")}));

    // The end of this node's restart clears its pending rows only.
    NCAVhostsNode::clearPendingRestartStatus(conn(), 0, capture.id());
    // Clearing sets the status to 0 and the message to NULL, and the row itself stays.
    EXPECT_EQ(statusOf(1, 0), (QStringList{QStringLiteral("0"), QStringLiteral("NULL")}));
    EXPECT_EQ(statusOf(1, 7), (QStringList{QStringLiteral("2"), QStringLiteral("other node")}));
    // The create error on the same node is not a pending restart and survives.
    EXPECT_EQ(statusOf(2, 0).first(), QStringLiteral("5"));
    NCAVhostsNode::clearPendingRestartStatus(conn(), 7, capture.id());
    EXPECT_EQ(statusOf(1, 7), (QStringList{QStringLiteral("0"), QStringLiteral("NULL")}));
}

TEST_F(NCAVhostsNodeTest, DeletesByPairByNodeAndSparingCreateErrors)
{
    nodeRow(1, 0, NCAVhostsNode::VHOST_CREATE_ERROR, QStringLiteral("failed")).insert(conn());
    nodeRow(2, 0, NCAVhostsNode::VHOST_OK).insert(conn());
    nodeRow(3, 0, NCAVhostsNode::VHOST_OK).insert(conn());
    nodeRow(1, 5, NCAVhostsNode::VHOST_OK).insert(conn());

    // The row of host 1 has the status 5 and stays, so the failure remains visible; the row of
    // host 2 is deleted by the same call.
    NCAVhostsNode::deleteByVhostIdIfNotCreateError(conn(), 1, 0, capture.id());
    NCAVhostsNode::deleteByVhostIdIfNotCreateError(conn(), 2, 0, capture.id());
    EXPECT_EQ(statusOf(1, 0).first(), QStringLiteral("5"));
    EXPECT_EQ(statusOf(2, 0).first(), QStringLiteral("<no row>"));

    // This form does not look at the status, so the create error goes too. It is limited to node
    // 0, and the row of the same host on node 5 remains.
    NCAVhostsNode::deleteByVhostId(conn(), 1, 0, capture.id());
    EXPECT_EQ(statusOf(1, 0).first(), QStringLiteral("<no row>"));
    EXPECT_EQ(NCAVhostsNode::getAllByVhostId(conn(), 1, capture.id()).size(), 1);

    const QList<NCAVhostsNode> nodeZero = NCAVhostsNode::getAllByNodeId(conn(), 0, capture.id());
    // Host 1 and host 2 have been deleted on this node above, which leaves host 3.
    ASSERT_EQ(nodeZero.size(), 1);
    EXPECT_EQ(nodeZero.first().vhostId, 3);

    // Despite its name this clears a single node: the row on node 5 is still there afterwards.
    NCAVhostsNode::deleteAll(conn(), 0, capture.id());
    EXPECT_TRUE(NCAVhostsNode::getAllByNodeId(conn(), 0, capture.id()).isEmpty());
    EXPECT_EQ(NCAVhostsNode::getAllByNodeId(conn(), 5, capture.id()).size(), 1);
}

TEST_F(NCAVhostsNodeTest, PrintWritesTheStatusAsItsNumber)
{
    NCAVhostsNode row = nodeRow(9, 1, NCAVhostsNode::VHOST_WRONG_OWNER, QStringLiteral("owner"));
    row.print(KDebug::KNOTICE);
    const QStringList lines = capture.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A heading and five fields, each on its own log line. The status is the fifth line and
    // appears as 4, the number behind VHOST_WRONG_OWNER, so the log has to be read with the
    // enumeration at hand.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines.at(0).contains(QLatin1String("] NCAVhostsNode:")));
    EXPECT_TRUE(lines.at(4).contains(QLatin1String("]     STATUS          :  4"))) << lines.at(4).toStdString();
}
