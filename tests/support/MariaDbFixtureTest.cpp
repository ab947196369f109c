// The private MariaDB server that cluster-mode tests use.
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(TestMariaDb, ConnectsThroughTheQtMySqlDriver)
{
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";

    int argc = 0;
    QCoreApplication app(argc, nullptr);
    {
        QSqlDatabase db = server.addConnection(QStringLiteral("smoke"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();

        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (1, 'one')")));
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT v FROM t WHERE id = 1")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("one"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("smoke"));
}

TEST(TestMariaDb, ItsSocketLiesWhereTheWebServersUserCanReachIt)
{
    // The request host's workers reach the server through its socket as the
    // web server's user, whatever folder the build tree lies in: every folder
    // above the socket lets others pass, and the socket lets them connect.
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    ASSERT_TRUE(server.socket().startsWith(QLatin1Char('/'))) << server.socket().toStdString();
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(server.socket()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & S_IWOTH, mode_t(S_IWOTH));
    for (QString dir = QFileInfo(server.socket()).path(); dir != QLatin1String("/"); dir = QFileInfo(dir).path()) {
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &info), 0) << dir.toStdString();
        EXPECT_EQ(info.st_mode & S_IXOTH, mode_t(S_IXOTH)) << dir.toStdString();
    }
}

TEST(TestMariaDb, ASecondRunBesideThisOneSharesTheServerAndLeavesItRunning)
{
    // Another run of the suite in the same build tree starts and stops the
    // fixture while this run's tests use it: it must neither restart nor
    // stop the server under them.
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    const QByteArray dirEnv = qgetenv("KOVO_MARIADB_DIR");
    const QString dir = dirEnv.isEmpty() ? QStringLiteral(KOVO_MARIADB_DIR_DEFAULT) : QString::fromLocal8Bit(dirEnv);
    const QByteArray envBefore = TestFiles::read(dir + QStringLiteral("/mariadb.env"));
    ASSERT_FALSE(envBefore.isEmpty());
    for (const char* action : {"start", "stop"}) {
        QProcess fixture;
        fixture.setProcessChannelMode(QProcess::MergedChannels);
        fixture.start(QStringLiteral("bash"), {QStringLiteral(KOVO_MARIADB_FIXTURE_SCRIPT), QLatin1String(action), dir,
                                               QStringLiteral("relaxed")});
        ASSERT_TRUE(fixture.waitForFinished(120000)) << action;
        EXPECT_EQ(fixture.exitCode(), 0) << action << ": " << fixture.readAll().toStdString();
    }
    EXPECT_EQ(TestFiles::read(dir + QStringLiteral("/mariadb.env")), envBefore);
    TestMariaDb after;
    EXPECT_TRUE(after.isAvailable()) << "the server went with the second run";
}

namespace
{
/// The tables a script creates, in lower case.
QSet<QString> tablesOf(const QString& script)
{
    QFile file(script);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << script.toStdString();
    static const QRegularExpression create(QStringLiteral("create\\s+table\\s+(?:if\\s+not\\s+exists\\s+)?`?(\\w+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    QSet<QString> tables;
    auto match = create.globalMatch(QString::fromUtf8(file.readAll()));
    while (match.hasNext())
        tables.insert(match.next().captured(1).toLower());
    return tables;
}
} // namespace

TEST(TestMariaDb, TheInstallationsScriptsMakeOneClusterSchemaWithEveryComponentsTables)
{
    // What an operator makes a cluster from: every component's MySQL script
    // as the install step ships it, run one after the other into one schema
    // (the tables they share must not collide), holding every table the
    // single-server SQLite forms have but the node's own.
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    for (const QString& script : TestSqlScript::clusterScripts())
        EXPECT_EQ(install.readFile(QStringLiteral("share/") + script),
                  [&] {
                      QFile shipped(TestSqlScript::shippedScript(script));
                      return shipped.open(QIODevice::ReadOnly) ? shipped.readAll() : QByteArray("<missing>");
                  }())
            << script.toStdString();

    int argc = 0;
    QCoreApplication app(argc, nullptr);
    {
        QSqlDatabase db = server.addConnection(QStringLiteral("cluster"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QString error;
        ASSERT_TRUE(TestSqlScript::runClusterSchema(db, &error)) << error.toStdString();

        QSet<QString> made;
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT lower(table_name) FROM information_schema.tables WHERE "
                                          "table_schema = '%1'")
                               .arg(server.database())));
        while (q.next())
            made.insert(q.value(0).toString());
        // The node's own: SQLite's version table, and the deployment
        // information the workers read from the node's file in a cluster too.
        const QSet<QString> nodeOwn{QStringLiteral("version"), QStringLiteral("deployment_apps_info"),
                                    QStringLiteral("deployment_libs_info")};
        for (const char* single :
             {"nca_sqlite_create_schema.sql", "create_monitor_db.sql", "create_monitor_tracing_db.sql",
              "jobqueue_sqlite_create_database.sql", "deployment_sqlite_create_database.sql",
              "statistics_sqlite_create_database.sql", "urlscope_sqlite_create_database.sql"}) {
            const QSet<QString> missing = tablesOf(install.path(QStringLiteral("share/") + single)) - made - nodeOwn;
            EXPECT_TRUE(missing.isEmpty()) << single << ": " << QStringList(missing.values()).join(' ').toStdString();
        }
        // Each component's version stays apart in the shared properties.
        EXPECT_EQ(TestSqlScript::rows(db, QStringLiteral("SELECT property FROM schema_properties ORDER BY property")),
                  (QList<QStringList>{{"JOBQUEUE_SCHEMA_VERSION"}, {"MONITOR_SCHEMA_VERSION"}}));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cluster"));
}
