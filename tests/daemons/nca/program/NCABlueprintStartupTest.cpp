// The node agent program on a fresh installation with PHP 8.2 (the real
// command line behind php/8.2/bin/php, PHP's built-in server as the internal
// web server): the first start creates the blueprint of the active version,
// the second only updates it.
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestPhpServer.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

namespace
{
// Each test gets its own installation tree, web server and daemon process. The tests look at the
// daemon from outside, through its log, its exit code and the SQLite files it leaves behind.
class NCABlueprintStartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        const QString cli = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
        ASSERT_FALSE(cli.isEmpty()) << "php8.2 is not installed";
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/nca.ini")),
                                    {{"kovo_server_daemon.log_verbosity_level", "5"}});
        // The port of the test's own PHP server goes into the configuration before the daemon
        // starts, so that the status request of the first start reaches that server.
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.user_webserver_port", QByteArray::number(php.port())}});
        // QFile::link() does not create parent directories, so bin must exist before the php link
        // is made in it.
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/bin"))));
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/lib"))));
        ASSERT_TRUE(QFile::link(cli, install.path(QStringLiteral("php/8.2/bin/php"))));
        QFile map(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(map.open(QIODevice::ReadOnly));
        install.writeFile(QStringLiteral("php/8.2/share/kovo_extensions_map.json"), map.readAll());
        // 77M is a value the test can recognise: it is looked up later as the DISK_VALUE of
        // memory_limit, and must survive the edit made before the second start.
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "memory_limit = 77M\ndisplay_errors = Off\n");
        install.writeFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"), "curl.cainfo = /x/ca.pem\n");
        // The active version is given by a link to the version's directory. The daemon still has
        // to record 8.2 and the php/8.2 paths, which the queries of the test check.
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        ASSERT_TRUE(QFile::link(TestInstallation::sourceDir() + QStringLiteral("/tests/support/php/DuduVizaza"),
                                install.path(QStringLiteral("DuduVizaza"))));
    }
    void TearDown() override
    {
        // The process is still running here only if an assertion left runUntilInitialised() early.
        // It is killed so that no daemon outlives its installation directory.
        if (nca.state() != QProcess::NotRunning) {
            nca.kill();
            nca.waitForFinished(5000);
        }
        const QString control = install.path(QStringLiteral("bin/eventd.sh"));
        // The script belongs to the installation, so it has to run before the install member is
        // destroyed. execute() waits until the script has finished.
        if (QFileInfo::exists(control))
            QProcess::execute(control, {QStringLiteral("stop")});
    }

    QByteArray log() const { return install.readFile(QStringLiteral("var/log/nca.log")); }
    // The whole log is read again at each poll and the matches are counted from its beginning, so
    // occurrences is a total over all runs and not a number of new lines.
    bool waitForLog(const QByteArray& text, int occurrences = 1, int timeoutMs = 60000) const
    {
        return TestWait::waitUntil([&] { return log().count(text) >= occurrences; }, timeoutMs, 100);
    }
    // The run number is the count of completion lines expected so far. The second start appends to
    // the same log, so waiting for one line would succeed at once on the line of the first run.
    void runUntilInitialised(int run)
    {
        nca.start(QStringLiteral(NCA_PROGRAM),
                  QStringList{install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
        ASSERT_TRUE(nca.waitForStarted());
        ASSERT_TRUE(waitForLog("Kovo Server Daemon completed initialization", run)) << log().toStdString();
        nca.terminate();
        // The same QProcess is used for the next run, and it can be started again only after the
        // previous process has ended.
        ASSERT_TRUE(nca.waitForFinished(30000));
        EXPECT_EQ(nca.exitCode(), 0);
    }
    QList<QStringList> rows(const QString& select)
    {
        // The inner block ends the query and the database handle before removeDatabase() is
        // called. Qt warns about a connection that is still in use when it is removed, and its
        // queries stop working.
        QList<QStringList> result;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("startup"));
            db.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(select)) << select.toStdString();
            while (q.next()) {
                QStringList row;
                // SQL NULL becomes the text NULL, so that a comparison can tell it from an empty
                // string.
                for (int i = 0; i < q.record().count(); ++i)
                    row << (q.isNull(i) ? QStringLiteral("NULL") : q.value(i).toString());
                result << row;
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("startup"));
        return result;
    }
    // The argument is pasted in after "from", so it may carry a where clause too, as the
    // keep-alive check does. A query without a result gives 0, because value(0) on an empty list
    // returns an empty default.
    int count(const QString& table) { return rows(QStringLiteral("select count(*) from %1").arg(table)).value(0).value(0).toInt(); }

    TestInstallation install;
    TestPhpServer php;
    QProcess nca;
};

TEST_F(NCABlueprintStartupTest, TheFirstStartSeedsTheActiveVersionAndTheNextOneOnlyUpdates)
{
    runUntilInitialised(1);
    const QByteArray first = log();
    int at = 0;
    for (const char* line : {"Creating blueprint", "Fetching current status from webserver... done",
                             "saveCommonDirectivesToDb() ... done", "Creating blueprint...done",
                             "Committing blueprint to the database...", "Committing blueprint to the database... done",
                             "Kovo Server Daemon completed initialization"}) {
        // The search goes on from the start of the previous hit, which enforces the order of the
        // messages. A text may begin where the last one did: "Committing blueprint to the
        // database..." is also the beginning of its "... done" form.
        const int found = first.indexOf(line, at);
        ASSERT_GE(found, 0) << line;
        at = found;
    }
    const QString phpIni = QDir::toNativeSeparators(install.path(QStringLiteral("php/8.2/etc/php.ini")));
    EXPECT_EQ(rows(QStringLiteral("select DISK_VALUE, EXTENSION, PHP_VERSION, MEMORY_ONLY from "
                                  "NCA_PHP_EXTENSIONS_DIRECTIVES where NAME='memory_limit' and INI_FILE='%1'")
                       .arg(phpIni)),
              (QList<QStringList>{{QStringLiteral("77M"), QStringLiteral("Core"), QStringLiteral("8.2"), QStringLiteral("0")}}));
    // What only the running PHP knows, with the value it runs with.
    const QList<QStringList> precision = rows(QStringLiteral(
        "select MEMORY_VALUE, INI_FILE, PHP_VERSION from NCA_PHP_EXTENSIONS_DIRECTIVES where NAME='precision' and MEMORY_ONLY=1"));
    // This must be a fatal check, since the lines below index the first row.
    ASSERT_EQ(precision.size(), 1);
    EXPECT_FALSE(precision[0][0].isEmpty());
    // A directive that stands in no ini file is still filed under the main php.ini of its version.
    // MEMORY_ONLY=1 is what marks it.
    EXPECT_EQ(precision[0][1], phpIni);
    EXPECT_EQ(precision[0][2], QStringLiteral("8.2"));
    // The running PHP's extensions, and the editable files.
    EXPECT_EQ(rows(QStringLiteral("select IS_LOADED from NCA_PHP_EXTENSIONS where NAME='Core' and PHP_VERSION='8.2'")),
              (QList<QStringList>{{QStringLiteral("1")}}));
    // The four names are functions, kovo_privacy_functions, kovo_privacy_regex and
    // kovo_privacy_keys. Names are counted as distinct because a file takes one row per line.
    EXPECT_EQ(rows(QStringLiteral("select count(distinct NAME) from NCA_FILES")).value(0).value(0), QStringLiteral("4"));
    // The start-up keeps its own keep-alive row.
    EXPECT_EQ(count(QStringLiteral("NCA_KOVO_DAEMONS_DIRECTIVES where NAME='kovo_server_daemon.keep_alive_interval'")), 1);
    // The toolbar store is set up with its database, made from the shipped schema.
    EXPECT_TRUE(first.contains("Initializing Reqbar with new settings"));
    EXPECT_FALSE(first.contains("Cannot create the toolbar database")) << first.toStdString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reqbar"));
        db.setDatabaseName(install.path(QStringLiteral("var/db/reqbar.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // A count gives one row even for an empty table, so this proves that the table exists and
        // says nothing about its content.
        EXPECT_TRUE(q.exec(QStringLiteral("select count(*) from reqbar_access_tokens")) && q.next());
        EXPECT_TRUE(q.exec(QStringLiteral("select value from reqbar_properties where name = 'SCHEMA_VERSION'")) && q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("2019.0.0"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reqbar"));

    // The counts are taken while no daemon is running and serve as the baseline for the second
    // start.
    const int phpRows = count(QStringLiteral("NCA_PHP_EXTENSIONS_DIRECTIVES"));
    const int extensions = count(QStringLiteral("NCA_PHP_EXTENSIONS"));
    // The two edits test different things: php.ini is already in the blueprint, so its 99M must be
    // ignored, while added.ini is new and must bring in exactly one directive.
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "memory_limit = 99M\n");
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/added.ini"), "added.directive = 1\n");
    runUntilInitialised(2);
    // The first log was read after the process had ended, so its size is the exact point where the
    // output of the second run begins.
    const QByteArray second = log().mid(first.size());
    EXPECT_TRUE(second.contains("Updating blueprint...done")) << second.toStdString();
    EXPECT_TRUE(second.contains("Found newly installed extensions: ()"));
    EXPECT_FALSE(second.contains("Creating blueprint"));
    // Only the new file is read; the blueprint keeps what it had.
    EXPECT_EQ(count(QStringLiteral("NCA_PHP_EXTENSIONS_DIRECTIVES")), phpRows + 1);
    EXPECT_EQ(count(QStringLiteral("NCA_PHP_EXTENSIONS")), extensions);
    EXPECT_EQ(rows(QStringLiteral("select DISK_VALUE from NCA_PHP_EXTENSIONS_DIRECTIVES where NAME='memory_limit' and INI_FILE='%1'")
                       .arg(phpIni)),
              (QList<QStringList>{{QStringLiteral("77M")}}));
}

} // namespace
