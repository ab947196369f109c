// What the running PHP has loaded, merged with the active version's extension
// map and rows: the internal web server is PHP's built-in server running the
// project's script; the node database is an SQLite file of a fresh installation.
#include "NCAExtension.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KEvent.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KStringClientData.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCARestartManager.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestPhpServer.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace
{
// Calls NCAExtension::currentStatus against a running PHP server and checks the three places its
// result shows: the extensions map, the stored rows and the events sent. A test stores rows, may
// replace the server's reply with php.control, makes the call and then reads the map, rows() and
// delivered(). NewExtensions gathers the names that arrive as events. The event dispatcher and the
// restart manager are shared by the whole process, so the fixture sets the manager to Idle before
// and after a test and drains the events at the end.
struct NewExtensions : KEventHandler
{
    NewExtensions() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::NewExtensionAdded, this, &NewExtensions::onNew);
    }
    // The handler takes over the client data and deletes it once the text is copied, so nothing
    // else may use the pointer after this event.
    void onNew(KEvent& event)
    {
        KStringClientData* data = static_cast<KStringClientData*>(event._clientData);
        names << data->_text;
        delete data;
    }
    QStringList names;
};

class NCAExtensionCurrentStatusTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        // Kept so that TearDown can put the stream back; NCA_LOG is global and the capture ends
        // with the fixture.
        previousLog = NCA_LOG;
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        config._installDir = install.root();
        config._userWebServerIp = QStringLiteral("127.0.0.1");
        config._userWebServerPort = php.port();
        QFile fixture(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
        const QByteArray map = fixture.readAll();
        // Both versions get the same map and php.ini, so 8.1 could be processed just as well as
        // 8.2. The link made below is what sets them apart.
        for (const char* version : {"8.2", "8.1"}) {
            install.writeFile(QStringLiteral("php/%1/share/kovo_extensions_map.json").arg(QLatin1String(version)), map);
            install.writeFile(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(version)), "; empty\n");
        }
        // This link makes 8.2 the active version, the only one currentStatus is expected to
        // handle.
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(
            TestSqlScript::run(handle, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")), &error))
            << error.toStdString();
        // A restart still marked as required would hold back the row updates that the tests look
        // for.
        NCARestartManager::get()->setState(NCARestartManager::Idle);
    }
    void TearDown() override
    {
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        // Delivers what is still queued while this fixture's handler exists; otherwise the handler
        // of the next test would receive it.
        NCAEventDispatcher::get()->processPendingEvent();
        NCA_LOG = previousLog;
    }

    // The stored version is 0, which no scripted reply reports, so a row that was rewritten can be
    // told from one left alone.
    void storeRow(const char* name, int installed, int loaded, const char* iniFile)
    {
        NCAExtension row(NCAExtension::EXTENSION_PHP);
        row.name = QString::fromLatin1(name);
        row.installed = installed;
        row.loaded = loaded;
        row.iniFile = QString::fromLatin1(iniFile);
        row.phpVersion = QStringLiteral("8.2");
        row.version = QStringLiteral("0");
        row.update(conn);
    }
    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }
    // Events wait in the dispatcher until they are processed here. The names add up over the life
    // of the fixture, so a second call would return the earlier ones again.
    QStringList delivered()
    {
        NCAEventDispatcher::get()->processPendingEvent();
        return events.names;
    }

    // QCoreApplication keeps a reference to argc, so argc has to be declared before app and live
    // longer than it.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestPhpServer php;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
    // Uses install for its path, so it has to stay below install in the member order.
    NCAConfig config{install.path(QStringLiteral("etc/nca.ini"))};
    KDb db;
    KDbConnectionPtr conn;
    NewExtensions events;
    QMap<QString, QMap<QString, NCAExtension>> extensions;
    QMap<QString, QMap<QString, NCADirectiveDetails>> details;
};

TEST_F(NCAExtensionCurrentStatusTest, ReplyMergesWithMapAndRows)
{
    // Two opposite rows: known is already installed and loaded, while mbstring is neither, though
    // PHP is about to report both.
    storeRow("known", 1, 1, "/x/known.ini");
    storeRow("mbstring", 0, 0, "/x/old.ini");
    // Each element of the reply takes its own way: curl is in the map, Xdebug must be left out,
    // newext is in neither map nor rows, known is in the rows only and mbstring is in both. The
    // extra key in the mbstring element must do no harm.
    php.control(
        QStringLiteral("nca_print_extensions"), QStringLiteral("body"),
        "[{\"name\":\"curl\",\"version\":\"8.2.7\"},{\"name\":\"Xdebug\",\"version\":\"3\"},"
        "{\"name\":\"newext\",\"version\":\"1.2\"},{\"name\":\"known\",\"version\":\"0.1\"},"
        "{\"name\":\"mbstring\",\"version\":\"8.2\",\"other\":1},{\"name\":\"Kovo Server Oxlen\",\"version\":\"1\"}]");
    // A marker entry for 8.1: it has to come through alone, with nothing from the 8.1 map file
    // added.
    NCAExtension other;
    extensions[QStringLiteral("8.1")].insert(QStringLiteral("untouched"), other);

    NCAExtension::currentStatus(conn, config, extensions, details, false);

    // Only the active version is processed.
    EXPECT_EQ(extensions.value(QStringLiteral("8.1")).keys(), QStringList{QStringLiteral("untouched")});
    EXPECT_TRUE(!log.linesWith(QStringLiteral("Ignoring blueprint check on non active PHP version 8.1")).isEmpty());
    const QMap<QString, NCAExtension>& map = extensions[QStringLiteral("8.2")];
    EXPECT_FALSE(details.value(QStringLiteral("8.2")).isEmpty());
    EXPECT_FALSE(map.contains(QStringLiteral("Xdebug")));
    EXPECT_EQ(map.value(QStringLiteral("curl")).loaded, 1);
    EXPECT_EQ(map.value(QStringLiteral("curl")).version, QStringLiteral("8.2.7"));
    EXPECT_EQ(map.value(QStringLiteral("Kovo Server Oxlen")).installed, 1);
    EXPECT_EQ(map.value(QStringLiteral("Kovo Server Oxlen")).type, NCAExtension::EXTENSION_KOVO_COMPONENT);
    // No statistics.ini enables the statistics component: not loaded whatever PHP says.
    EXPECT_EQ(map.value(QStringLiteral("Kovo Statistics")).loaded, 0);
    EXPECT_EQ(map.value(QStringLiteral("Kovo Statistics")).type, NCAExtension::EXTENSION_KOVO_COMPONENT);

    // Unknown to the map and the rows: a new row and one event; known to the
    // rows: the row's ini file, nothing written.
    EXPECT_EQ(map.value(QStringLiteral("newext")).loaded, 1);
    EXPECT_EQ(map.value(QStringLiteral("known")).iniFile, QStringLiteral("/x/known.ini"));
    EXPECT_EQ(rows(QStringLiteral("select NAME, IS_INSTALLED, IS_LOADED, EXT_VERSION from NCA_PHP_EXTENSIONS "
                                  "where NAME in ('newext', 'known') order by NAME")),
              (QList<QStringList>{{"known", "1", "1", "0"}, {"newext", "1", "1", "1.2"}}));
    // A map extension whose row says neither installed nor loaded is written loaded.
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_PHP_EXTENSIONS where NAME = 'mbstring'")),
              (QList<QStringList>{{"1"}}));
    // The order follows the reply. Although known was reported too, it causes no event because its
    // row already says loaded, and curl causes none either.
    EXPECT_EQ(delivered(), (QStringList{QStringLiteral("newext"), QStringLiteral("mbstring")}));
}

TEST_F(NCAExtensionCurrentStatusTest, RestartRequiredLeavesRowsAlone)
{
    storeRow("mbstring", 0, 0, "/x/old.ini");
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("body"),
                "[{\"name\":\"mbstring\",\"version\":\"8.2\"}]");
    // The only real difference from the merge test: the map in memory still shows mbstring as
    // loaded, but its row keeps 0 and no event goes out.
    NCARestartManager::get()->setState(NCARestartManager::RestartRequired);
    NCAExtension::currentStatus(conn, config, extensions, details, false);
    EXPECT_EQ(extensions[QStringLiteral("8.2")].value(QStringLiteral("mbstring")).loaded, 1);
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_PHP_EXTENSIONS where NAME = 'mbstring'")),
              (QList<QStringList>{{"0"}}));
    EXPECT_TRUE(delivered().isEmpty());
}

TEST_F(NCAExtensionCurrentStatusTest, FaultyElementEndsTheWalk)
{
    // The null name is accepted and curl is handled normally. The third element has no version,
    // which stops the walk, so the fourth is not reached. What was merged before the stop stays in
    // the map.
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("body"),
                "[{\"name\":null,\"version\":\"1\"},{\"name\":\"curl\",\"version\":\"2\"},{\"name\":\"mbstring\"},"
                "{\"name\":\"Kovo Server Oxlen\",\"version\":\"1\"}]");
    NCAExtension::currentStatus(conn, config, extensions, details, false);
    const QMap<QString, NCAExtension>& map = extensions[QStringLiteral("8.2")];
    EXPECT_TRUE(map.contains(QString())) << "a null name is the empty name";
    EXPECT_EQ(map.value(QStringLiteral("curl")).version, QStringLiteral("2"));
    EXPECT_TRUE(!log.linesWith(QStringLiteral("Could not find named object 'version'")).isEmpty());
    // The closing fix-up did not run: the component's library is not installed.
    EXPECT_EQ(map.value(QStringLiteral("Kovo Server Oxlen")).installed, 0);
}

TEST_F(NCAExtensionCurrentStatusTest, RealPhpAndDownWebServer)
{
    // The built-in server's own PHP: its core extensions are reported loaded.
    NCAExtension::currentStatus(conn, config, extensions, details, false);
    EXPECT_EQ(extensions[QStringLiteral("8.2")].value(QStringLiteral("Core")).loaded, 1);

    // Turns the reply into a 503 status, which must surface as KException and not as an empty list
    // of extensions.
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("status"), "503");
    // Emptied so that the curl entry checked below can only come from the call that fails.
    extensions.clear();
    EXPECT_THROW(NCAExtension::currentStatus(conn, config, extensions, details, false), KException);
    // The map was loaded before the call failed.
    EXPECT_TRUE(extensions.value(QStringLiteral("8.2")).contains(QStringLiteral("curl")));
}
} // namespace
