// The route check of the node agent (root) on the event daemon's store of
// another user (www-data), written by a process of that user, read by the
// store reader: routes still in the write-ahead log count, a readable store of
// no routes is one, and a name of the database that user made something else
// is neither waited on nor followed, and gives no finding either way. The
// per-URL statistics of that user in var/db are read as that user too, and
// so is root's own monitor database there when the web server's group may
// write it.
#include "DaemonBinaries.h"
#include "ForkedChild.h"
#include "KovoDB.h"
#include "NCADeploymentHandler.h"
#include "NCAStoreReader.h"
#include "OtherUserSqliteWriter.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
using Finding = NCADeploymentHandler::RouteSuggest::Finding;

const uid_t kUser = OtherUserSqliteWriter::WebServerUser;

class QtApp : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char arg0[] = "ncaroutetests";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
};

const ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new QtApp);

/// The monitor's two tables and `routes` requests of routed components,
/// seen a minute from now.
QStringList routesUsed(int routes)
{
    QStringList statements{QStringLiteral("CREATE TABLE request_components (cluster_issue_id INTEGER)"),
                           QStringLiteral("CREATE TABLE events (cluster_issue_id INTEGER, last_timestamp INTEGER)")};
    const qint64 seen = QDateTime::currentSecsSinceEpoch() + 60;
    for (int id = 1; id <= routes; ++id) {
        statements << QStringLiteral("INSERT INTO events VALUES (%1, %2)").arg(id).arg(seen)
                   << QStringLiteral("INSERT INTO request_components VALUES (%1)").arg(id);
    }
    return statements;
}

class NCARouteSuggestStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the store to another user";
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(store));
        const QByteArray native = QFile::encodeName(store);
        ASSERT_EQ(::chown(native.constData(), kUser, kUser), 0);
        ASSERT_TRUE(QFile::link(daemonBinary("storeread"), install.path(QStringLiteral("bin/storeread"))));
        // The per-URL statistics, the owner's: no route there.
        QString error;
        for (const char* statement : {"create table urlscope_requests_daily (resource_id integer, from_time integer)",
                                      "create table urlscope_resources_dictionary (id integer, resource_type integer)"})
            ASSERT_TRUE(TestSqlScript::execOnSqliteFile(install.path(QStringLiteral("var/db/urlscope.db")),
                                                        QString::fromLatin1(statement), &error))
                << error.toStdString();
        KovoDB::setLogStream(log.id());
    }
    void TearDown() override { KovoDB::setLogStream(KDebug::STDERR); }

    void setJournalMode(const char* mode)
    {
        QByteArray lines = "kovo.database.type=SQLITE\n";
        if (*mode)
            lines += QByteArray("kovo.database.sqlite_journal_mode=") + mode + '\n';
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), lines);
    }
    /// The check over the last half day, logging to `to`.
    Finding routeWasUsed(const TestLogCapture& to)
    {
        NCADeploymentHandler::RouteSuggest suggest(install.root(), to.id(), 0.5f);
        return suggest.checkIfRouteWasUsed();
    }

    TestInstallation install;
    TestLogCapture log;
    const QString store = install.path(QStringLiteral("var/db/eventd"));
    const QString monitorDb = store + QStringLiteral("/monitor.db");
};
} // namespace

TEST_F(NCARouteSuggestStoreTest, RoutesInTheWriteAheadLogAreUsedRoutes)
{
    setJournalMode("WAL");
    OtherUserSqliteWriter writer(monitorDb, QStringList{QStringLiteral("PRAGMA journal_mode=WAL"),
                                                        QStringLiteral("PRAGMA wal_autocheckpoint=0")} +
                                                routesUsed(200));
    ASSERT_TRUE(writer.ready());
    ASSERT_GT(QFileInfo(monitorDb + QStringLiteral("-wal")).size(), 0);
    EXPECT_EQ(routeWasUsed(log), Finding::RoutesUsed) << log.text().toStdString();
    EXPECT_EQ(writer.release(), 0);
    EXPECT_FALSE(log.text().contains(QStringLiteral("Cannot check route existence"))) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("is not read"))) << log.text().toStdString();
}

TEST_F(NCARouteSuggestStoreTest, AReadableStoreOfNoRouteIsOneOfNoRouteUsed)
{
    setJournalMode("");
    OtherUserSqliteWriter writer(monitorDb, routesUsed(0));
    ASSERT_TRUE(writer.ready());
    ASSERT_EQ(writer.release(), 0);
    EXPECT_EQ(routeWasUsed(log), Finding::NoRouteUsed) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("is not read"))) << log.text().toStdString();
}

// A FIFO at the database's name, or a link (symbolic or hard) to a database
// only root may read that holds used routes: the check answers at once, with
// no finding either way, and the reason is logged once over two checks, in
// the one line that says so.
TEST_F(NCARouteSuggestStoreTest, APlantAtTheDatabaseGivesNoFindingAndNeverBlocks)
{
    setJournalMode("");
    const QString rootDb = install.path(QStringLiteral("etc/root-only.db"));
    {
        QSqlDatabase make = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("root"));
        make.setDatabaseName(rootDb);
        ASSERT_TRUE(make.open());
        for (const QString& sql : routesUsed(777))
            ASSERT_TRUE(QSqlQuery(make).exec(sql)) << sql.toStdString();
        make.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("root"));
    ASSERT_EQ(::chmod(QFile::encodeName(rootDb).constData(), 0600), 0);
    {
        OtherUserSqliteWriter writer(monitorDb, routesUsed(0));
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    const struct
    {
        const char* plant;
        const char* reason;
    } cases[] = {
        {"fifo", "is a FIFO, not a plain file"},
        {"symlink", "is a link, which is not followed"},
        {"hardlink", "has 2 hard links, not one"},
    };
    const QByteArray native = QFile::encodeName(monitorDb);
    const QByteArray target = QFile::encodeName(rootDb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plant);
        ASSERT_EQ(::unlink(native.constData()), 0);
        const QByteArray plant(c.plant);
        const int made = plant == "fifo"      ? ::mkfifo(native.constData(), 0666)
                         : plant == "symlink" ? ::symlink(target.constData(), native.constData())
                                              : ::link(target.constData(), native.constData());
        ASSERT_EQ(made, 0);
        if (plant != "hardlink") {
            ASSERT_EQ(::lchown(native.constData(), kUser, kUser), 0);
        }
        TestLogCapture checks;
        KovoDB::setLogStream(checks.id());
        // A check that waits on the FIFO would never end: the child is
        // killed at its limit and the test fails.
        ForkedChild::runTest(
            [&]() {
                EXPECT_EQ(routeWasUsed(checks), Finding::NotKnown);
                EXPECT_EQ(routeWasUsed(checks), Finding::NotKnown);
            },
            30000);
        const QString reason = monitorDb + QLatin1Char(' ') + QLatin1String(c.reason);
        EXPECT_EQ(checks.linesWith(reason).size(), 1) << checks.text().toStdString();
        EXPECT_EQ(checks.linesWith(QStringLiteral("WARNING")).size() + checks.linesWith(QStringLiteral("ERROR")).size(),
                  1)
            << checks.text().toStdString();
        ASSERT_EQ(::unlink(native.constData()), 0);
        // Put the other user's database back for the next plant.
        OtherUserSqliteWriter writer(monitorDb, routesUsed(0));
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    struct stat info;
    ASSERT_EQ(::stat(target.constData(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
}

// The per-URL statistics the agent gives the web server's user in var/db:
// their content is that user's, and the reader reads them as that user.
TEST_F(NCARouteSuggestStoreTest, TheWebServersPerUrlStatisticsAreReadAsThatUser)
{
    setJournalMode("");
    OtherUserSqliteWriter writer(monitorDb, routesUsed(0));
    ASSERT_TRUE(writer.ready());
    ASSERT_EQ(writer.release(), 0);
    const QString urlScopeDb = install.path(QStringLiteral("var/db/urlscope.db"));
    QString error;
    for (const QString& statement : {QStringLiteral("insert into urlscope_requests_daily values (1, %1)")
                                         .arg(QDateTime::currentSecsSinceEpoch() + 60),
                                     QStringLiteral("insert into urlscope_resources_dictionary values (1, 2)")})
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(urlScopeDb, statement, &error)) << error.toStdString();
    const QByteArray native = QFile::encodeName(urlScopeDb);
    ASSERT_EQ(::chown(native.constData(), kUser, kUser), 0);
    EXPECT_EQ(routeWasUsed(log), Finding::RoutesUsed) << log.text().toStdString();
    // Only root could read it now.
    ASSERT_EQ(::chmod(native.constData(), 0), 0);
    EXPECT_EQ(routeWasUsed(log), Finding::NotKnown) << log.text().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("The database %1 of another user's store is not read, and counts as "
                                           "unreadable until that changes: unable to open database file")
                                .arg(urlScopeDb))
                  .size(),
              1)
        << log.text().toStdString();
}

// An installation of a user's own (etc/ and the databases of a daemon that
// runs as it, as none is declared): its databases are the agent's to read,
// in the agent, as root's are. The monitor's here only root may read: the
// store reader, which reads as the file's user, could not.
TEST_F(NCARouteSuggestStoreTest, TheInstallationOwnersDatabasesAreReadInTheAgent)
{
    const passwd* owner = ::getpwnam("nobody");
    if (!owner)
        GTEST_SKIP() << "needs the user nobody as the installation's owner";
    setJournalMode("");
    ASSERT_TRUE(QDir(store).removeRecursively());
    ASSERT_EQ(::chown(QFile::encodeName(install.path(QStringLiteral("etc"))).constData(), owner->pw_uid, owner->pw_gid),
              0);
    const QString ownersMonitorDb = install.path(QStringLiteral("var/db/monitor.db"));
    QString error;
    for (const QString& statement : routesUsed(3))
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(ownersMonitorDb, statement, &error)) << error.toStdString();
    const QByteArray native = QFile::encodeName(ownersMonitorDb);
    ASSERT_EQ(::chown(native.constData(), owner->pw_uid, owner->pw_gid), 0);
    ASSERT_EQ(::chmod(native.constData(), 0), 0);
    EXPECT_EQ(routeWasUsed(log), Finding::RoutesUsed) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("is not read"))) << log.text().toStdString();
}

// Root's monitor database in var/db with the web server's group, as the
// event daemon of the installation's owner makes it: read as the web
// server's user. Routes count; a view of that group's making that never
// ends gives no finding, within the reader's limit, and its reason once over
// two checks, in the one line that says so.
TEST_F(NCARouteSuggestStoreTest, RootsMonitorDatabaseTheWebServersGroupMayWriteIsReadAsThatUser)
{
    setJournalMode("");
    const QByteArray web = QByteArray::number(kUser);
    install.setGlobalDirective("kovo.httpd_uid", web);
    install.setGlobalDirective("kovo.httpd_gid", web);
    ASSERT_TRUE(QDir(store).removeRecursively());
    const QString rootsMonitorDb = install.path(QStringLiteral("var/db/monitor.db"));
    const auto make = [&](const QStringList& statements) {
        ::unlink(QFile::encodeName(rootsMonitorDb).constData());
        QString error;
        for (const QString& statement : statements)
            ASSERT_TRUE(TestSqlScript::execOnSqliteFile(rootsMonitorDb, statement, &error)) << error.toStdString();
        const QByteArray native = QFile::encodeName(rootsMonitorDb);
        ASSERT_EQ(::chown(native.constData(), 0, kUser), 0);
        ASSERT_EQ(::chmod(native.constData(), 0660), 0);
    };
    make(routesUsed(3));
    EXPECT_EQ(routeWasUsed(log), Finding::RoutesUsed) << log.text().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("Reading %1 with the store reader").arg(rootsMonitorDb)).size(), 1)
        << log.text().toStdString();

    make(routesUsed(0) + QStringList{QStringLiteral("DROP TABLE request_components"),
                                     QStringLiteral("CREATE VIEW request_components AS WITH RECURSIVE c(x) AS (SELECT "
                                                    "1 UNION ALL SELECT x + 1 FROM c) SELECT x AS cluster_issue_id "
                                                    "FROM c")});
    TestLogCapture checks;
    for (int check = 0; check < 2; ++check) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(routeWasUsed(checks), Finding::NotKnown);
        EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs + 2000);
    }
    EXPECT_EQ(checks.linesWith(QStringLiteral("The database %1, which the web server's user may write, is not read, "
                                              "and counts as unreadable until that changes: stopped after 4 s, the "
                                              "reader's limit")
                                   .arg(rootsMonitorDb))
                  .size(),
              1)
        << checks.text().toStdString();
    EXPECT_EQ(checks.linesWith(QStringLiteral("WARNING")).size() + checks.linesWith(QStringLiteral("ERROR")).size(), 1)
        << checks.text().toStdString();
}
