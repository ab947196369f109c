// The web-server check against the internal web server (PHP's built-in
// server, stopped to make it dead) and real nginx configurations: event 69
// and message-centre type 28 from the third failed probe on, type 44 for a
// configuration the web server refuses or a missing one.
#include "KCheckIsWebServerAliveTask.h"
#include "KDbConnection.h"
#include "KNotificationEntry.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANotificationsHandler.h"
#include "NCASchedulerThread.h"
#include "NCAVhost.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestPhpServer.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>

#include <gtest/gtest.h>

namespace
{
const QString kNginx = QStringLiteral("/usr/sbin/nginx");

// Every test gets its own fixture object, so the check's failure count starts at 0 in each test
// and then carries over from one cycle() call to the next. Two servers play separate parts: the
// probe asks the PHP server, while nginx only judges the configuration file, so either one can
// fail on its own.
class NCAWebServerCheckTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady());
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error));
        NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
        ASSERT_TRUE(config.loadINISettings());
        // NCA_LOG is global. The old stream is kept and put back in TearDown, because the capture
        // log dies with the fixture.
        _oldLog = NCA_LOG;
        NCA_LOG = log.id();
        scheduler.reset(new NCASchedulerThread(config));
        scheduler->config = config;
        // The probe goes to the PHP server's address and port, not to the 18081 named in the nginx
        // configuration.
        scheduler->config._userWebServerIp = QStringLiteral("127.0.0.1");
        scheduler->config._userWebServerPort = php.port();
        QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("webcheck_test"));
        qdb.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
        ASSERT_TRUE(qdb.open());
        scheduler->connection = KDbConnectionPtr(new KDbConnection(qdb), true);
        // The handler is built on the scheduler's dispatcher, so the scheduler has to exist first.
        notifications.reset(new NCANotificationsHandler(scheduler->eventDispatcher(), true));
        useNginx();
    }
    void TearDown() override
    {
        // The program path is static and outlives the fixture; left alone, it would name a wrapper
        // in a deleted temporary directory.
        NCAVhost::setNginxProgram(kNginx);
        // Reverse order of SetUp: the handler goes before the scheduler whose dispatcher it was
        // given.
        notifications.reset();
        scheduler->connection = KDbConnectionPtr();
        scheduler.reset();
        NCA_LOG = _oldLog;
    }
    /// An nginx configuration of its own with one server, run through a
    /// wrapper so that the web server's own test reads it.
    void useNginx()
    {
        const QByteArray d = dir.path().toUtf8();
        // The file exists only to bring the logs directory into being; nginx opens its error log
        // there and does not create missing directories.
        TestFiles::write(dir.filePath(QStringLiteral("logs/.keep")), "");
        // conf must be set before writeNginxServer(), which writes to that path.
        conf = dir.filePath(QStringLiteral("nginx.conf"));
        writeNginxServer("server { listen 127.0.0.1:18081; server_name a.test; }\n");
        const QString wrapper = dir.filePath(QStringLiteral("nginx"));
        // The wrapper puts its own -p and -c first and passes the caller's arguments after them.
        // Through exec, the exit status is that of nginx itself.
        TestFiles::write(wrapper, "#!/bin/sh\nexec " + kNginx.toUtf8() + " -p '" + d + "' -c '" + conf.toUtf8() +
                                      "' \"$@\"\n");
        QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        NCAVhost::setNginxProgram(wrapper);
        NCAConfig& c = scheduler->config;
        c._webServerType = QStringLiteral("nginx");
        c._webServerConfigFile = conf;
        c._serverInfo = KovoServerInfo(install.root(), QStringLiteral("nginx"));
    }
    // Replaces the whole configuration. The given text lands inside the http block, so text
    // without a server block leaves a file that has no virtual host.
    void writeNginxServer(const QByteArray& server)
    {
        const QByteArray d = dir.path().toUtf8();
        TestFiles::write(conf, "pid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log;\nevents {}\nhttp {\n"
                                   "    access_log off;\n    " + server + "}\n");
    }
    /// Runs one cycle; the message-centre types it collected.
    QList<int> cycle()
    {
        // Cleared first, so the list holds this cycle's entries alone and a repeated report shows
        // up again in each cycle.
        notifications->clear();
        check.process(scheduler.get());
        QList<int> types;
        for (const KNotificationEntry& e : notifications->pendingEntries())
            types.append(e.getType());
        return types;
    }

    // QCoreApplication keeps a reference to argc, so argc is a member declared before app and
    // lives longer than it.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestPhpServer php;
    TestLogCapture log;
    QTemporaryDir dir;
    QString conf;
    // Declared after the installation, the log and the directory, and so destroyed before them.
    std::unique_ptr<NCASchedulerThread> scheduler;
    std::unique_ptr<NCANotificationsHandler> notifications;
    KCheckIsWebServerAliveTask check;

private:
    KDebug::StreamId _oldLog;
};
} // namespace

TEST_F(NCAWebServerCheckTest, ThreeFailedProbesInARowReportTheWebServerDownAndOneAnswerResetsTheCount)
{
    // The probe cases need nginx too: an empty list is only right when the configuration test in
    // the same cycle passes.
    if (!QFile::exists(kNginx))
        GTEST_SKIP() << "nginx is not installed";
    const int down = KNotificationEntry::TYPE_WEB_SERVER_NOT_RESPONDING;
    // A live server with an error-looking body is alive.
    php.control(QStringLiteral("nca_is_webserver_alive"), QStringLiteral("body"), "Fatal error");
    EXPECT_EQ(cycle(), QList<int>{});
    EXPECT_EQ(check.failureCount(), 0u);

    // Two failures (a server error counts) then an answer: nothing, count back at 0.
    php.control(QStringLiteral("nca_is_webserver_alive"), QStringLiteral("status"), "500");
    // Two failures bring the count to 2 of 3, one short of a report.
    EXPECT_EQ(cycle(), QList<int>{});
    EXPECT_EQ(cycle(), QList<int>{});
    // Without its status file the script answers normally again.
    QFile::remove(php.controlDir() + QStringLiteral("/nca_is_webserver_alive.status"));
    EXPECT_EQ(cycle(), QList<int>{});
    EXPECT_EQ(check.failureCount(), 0u);

    // Dead: cycles three, four and five report it.
    php.stop();
    // Entry i belongs to cycle i + 1: counts 1 and 2 stay silent, count 3 reports, and the later
    // cycles report again.
    const QList<QList<int>> expected = {{}, {}, {down}, {down}, {down}};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(cycle(), expected[i]) << "cycle " << i + 1;
    QStringList counts;
    // Keeps what follows the last opening bracket, for example "1 / 3 )".
    for (const QString& line : log.linesWith(QStringLiteral("WebServer did not respond with return code 200")))
        counts.append(line.section(QLatin1Char('('), -1).trimmed());
    // The first two lines come from the status 500 probes above. Of the five left, the last three
    // all read 3: the count stops at the limit and does not climb to 4 or 5.
    EXPECT_EQ(counts.mid(2), (QStringList{QStringLiteral("1 / 3 )"), QStringLiteral("2 / 3 )"),
                                           QStringLiteral("3 / 3 )"), QStringLiteral("3 / 3 )"),
                                           QStringLiteral("3 / 3 )")}))
        << log.text().toStdString();
}

TEST_F(NCAWebServerCheckTest, ARefusedOrMissingConfigurationIsReportedAndIisIsNotTested)
{
    if (!QFile::exists(kNginx))
        GTEST_SKIP() << "nginx is not installed";
    const int failed = KNotificationEntry::TYPE_WEB_SERVER_CONFIGTEST_FAILED;
    // Baseline: the valid configuration reports nothing, so the failure below comes from the bad
    // directive.
    EXPECT_EQ(cycle(), QList<int>{}) << log.text().toStdString();

    writeNginxServer("server { listen 127.0.0.1:18081; bogus_directive on; }\n");
    EXPECT_EQ(cycle(), QList<int>{failed});
    // An assertion, because the next check indexes the first entry.
    ASSERT_EQ(notifications->pendingEntries().size(), 1);
    EXPECT_TRUE(QString::fromUtf8(notifications->pendingEntries()[0].getExtraData()).contains(
        QLatin1String("bogus_directive")));

    // "iis" exactly: the probe runs, the configuration test does not.
    scheduler->config._webServerType = QStringLiteral("iis");
    // The broken configuration is still on disk, so an empty list means that the test was left
    // out, not that it passed.
    EXPECT_EQ(cycle(), QList<int>{});
    scheduler->config._webServerType = QStringLiteral("IIS");
    // The type is compared with case: "IIS" does not count as "iis", and the broken file is
    // reported again.
    EXPECT_EQ(cycle(), QList<int>{failed});
    scheduler->config._webServerType = QStringLiteral("nginx");

    // A missing main file: the custom test runs on it and fails.
    QFile::remove(conf);
    EXPECT_EQ(cycle(), QList<int>{failed});
    EXPECT_GE(log.linesWith(QStringLiteral("Server Config test will be skipped.")).size(), 1);
    EXPECT_GE(log.linesWith(QStringLiteral("Custom test failed:")).size(), 1);
}

TEST_F(NCAWebServerCheckTest, TheCustomTestWantsAVirtualHost)
{
    // Both outputs start with values opposite to the expected ones, which proves that the call
    // sets them.
    NCAVhost::VALID_RC rc = NCAVhost::RC_INVALID;
    QString error = QStringLiteral("stale");
    KCheckIsWebServerAliveTask::runInternalTest(scheduler->config, conf, rc, error);
    EXPECT_EQ(rc, NCAVhost::RC_VALID) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    // Leaves the http block without a server, so the custom test finds no virtual host to accept.
    writeNginxServer("events_only on;\n");
    KCheckIsWebServerAliveTask::runInternalTest(scheduler->config, conf, rc, error);
    EXPECT_EQ(rc, NCAVhost::RC_INVALID);
    EXPECT_EQ(error, QStringLiteral("Could not find any vhost. Maybe a missing '}'?"));

    QString file;
    // A file without a virtual host still qualifies for a test; it stops qualifying once it is
    // removed.
    EXPECT_TRUE(KCheckIsWebServerAliveTask::canRunConfigTest(scheduler->config, error, rc, file));
    QFile::remove(conf);
    EXPECT_FALSE(KCheckIsWebServerAliveTask::canRunConfigTest(scheduler->config, error, rc, file));
    EXPECT_EQ(rc, NCAVhost::RC_FILE_NOT_FOUND);
    EXPECT_EQ(file, conf);
    EXPECT_FALSE(error.isEmpty());
}
