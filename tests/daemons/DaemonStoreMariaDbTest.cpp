// taskd of the web server's user on a cluster, by the README's lines: its
// own settings in etc/taskd.ini, readable by that user alone of the node's
// users, for a database user that reaches the job queue's tables only; the
// installation's database settings, the cluster's credentials, stay closed
// to the web server's user.
#include "DaemonStoreNode.h"
#include "TestMariaDb.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <sys/stat.h>

namespace
{
using DaemonStore::StoreNode;
using DaemonStore::statOf;
using DaemonStore::uidOf;

/// The job queue's tables, as its creation script makes them.
QStringList jobQueueTables()
{
    QStringList tables;
    for (const QByteArray& line :
         TestFiles::read(TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql"))).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.value(0).toUpper() == "CREATE" && words.value(1).toUpper() == "TABLE")
            tables << QString::fromLatin1(words.value(words.value(2).toUpper() == "IF" ? 5 : 2));
    }
    tables.sort();
    return tables;
}

class DaemonStoreMariaDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!StoreNode::possible())
            GTEST_SKIP() << "needs root and the web server's user www-data";
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(node.ready());
        ASSERT_TRUE(scratch.isValid());
        {
            QSqlDatabase db = server.addConnection(QStringLiteral("store-schema"));
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            ASSERT_TRUE(TestSqlScript::runClusterSchema(db, &error)) << error.toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("store-schema"));
        // A joined node's settings, as the join leaves them (mode 0640).
        node.installation().writeFile(
            QStringLiteral("etc/kovo_database.ini"),
            QStringLiteral("kovo.database.type=MYSQL\nkovo.database.name=%1\nkovo.database.host_name=%2\n"
                           "kovo.database.port=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
                .arg(server.database(), server.host(), QString::number(server.port()), server.user(),
                     server.password())
                .toUtf8());
        ASSERT_EQ(statOf(node.path("etc/kovo_database.ini")).st_mode & 07777, 0640u);
        credentials = TestFiles::write(scratch.filePath(QStringLiteral("client.cnf")),
                                       QStringLiteral("[client]\nhost=%1\nport=%2\nuser=%3\npassword=%4\n")
                                           .arg(server.host(), QString::number(server.port()), server.user(),
                                                server.password())
                                           .toUtf8());
        jobsUser = QStringLiteral("jq_") + server.database();
    }

    void TearDown() override
    {
        if (jobsUser.isEmpty())
            return;
        node.script("taskd", "stop");
        adminQuery(QStringLiteral("DROP USER IF EXISTS '%1'@'%'").arg(jobsUser));
    }

    /// The README's lines for taskd on a cluster, filled in, as one script.
    QString clusterLines() const
    {
        QString script = TestInstallation::readmeLines(QStringLiteral("kovo_jobqueue.database.user"), node.root())
                             .join(QLatin1Char('\n'));
        const QList<QPair<QString, QString>> values{
            {QStringLiteral("<credentials>"), credentials},
            {QStringLiteral("<schema>"), server.database()},
            {QStringLiteral("<host>"), server.host()},
            {QStringLiteral("<port>"), QString::number(server.port())},
            {QStringLiteral("<jobs user>"), jobsUser},
            {QStringLiteral("<jobs password>"), QStringLiteral("Jobs-Only-1")},
            {QStringLiteral("<node id>"), QStringLiteral("0")}};
        for (const auto& value : values)
            script.replace(value.first, value.second);
        return script;
    }

    /// A statement of the server's administrator; the first value of its
    /// first row, or "error: ..." when it fails.
    QString adminQuery(const QString& sql) const { return query(server.user(), server.password(), sql); }
    QString query(const QString& user, const QString& password, const QString& sql) const
    {
        QString value;
        {
            QSqlDatabase db = server.addConnection(QStringLiteral("store-check"));
            db.setUserName(user);
            db.setPassword(password);
            if (!db.open()) {
                value = QStringLiteral("error: ") + db.lastError().text();
            } else {
                QSqlQuery q(db);
                if (!q.exec(sql))
                    value = QStringLiteral("error: ") + q.lastError().text();
                else if (q.next())
                    value = q.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("store-check"));
        return value;
    }
    /// The first column of each row of a statement of the job queue's user.
    QStringList jobsUserColumn(const QString& sql) const
    {
        QStringList values;
        {
            QSqlDatabase db = server.addConnection(QStringLiteral("store-jobs"));
            db.setUserName(jobsUser);
            db.setPassword(QStringLiteral("Jobs-Only-1"));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(sql))
                    while (q.next())
                        values << q.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("store-jobs"));
        return values;
    }

    /// The declaration as the README has it, then its lines for a cluster,
    /// which restart taskd: its pid.
    qint64 theReadmesTaskd() const
    {
        QStringList declaring = TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"), node.root());
        declaring.erase(std::remove_if(declaring.begin(), declaring.end(),
                                       [](const QString& line) { return line.contains(QLatin1String(".sh ")); }),
                        declaring.end());
        EXPECT_TRUE(node.runLines(declaring));
        const ScriptRun lines = StoreNode::shell({QStringLiteral("bash"), QStringLiteral("-e"), QStringLiteral("-c"),
                                                  clusterLines()});
        EXPECT_EQ(lines.code, 0) << lines.said.constData();
        const qint64 taskd = node.daemonPid("taskd");
        EXPECT_GT(taskd, 0) << lines.said.constData();
        return taskd;
    }

    TestMariaDb server; // before the node: outlives its daemon's connection
    StoreNode node;
    QTemporaryDir scratch;
    QString credentials;
    QString jobsUser;
};

TEST_F(DaemonStoreMariaDbTest, TaskdOfTheWebServersUserReadsItsOwnSettingsForTheJobQueuesTablesAlone)
{
    const qint64 taskd = theReadmesTaskd();
    ASSERT_GT(taskd, 0);
    EXPECT_EQ(uidOf(taskd), qint64(node.webUid()));

    // It keeps its jobs in the cluster's tables, as the job queue's user.
    EXPECT_EQ(node.storeJob(), "1");
    EXPECT_EQ(adminQuery(QStringLiteral("SELECT count(*) FROM jobqueue_job")), QStringLiteral("1"));
    EXPECT_NE(adminQuery(QStringLiteral("SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = '%1'")
                             .arg(jobsUser)),
              QStringLiteral("0"));
    const QString log = QString::fromUtf8(node.installation().readFile(QStringLiteral("var/log/taskd.log")));
    EXPECT_FALSE(log.contains(QLatin1String("kovo_database.ini"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(" ERROR] "))) << log.toStdString();

    // That user sees and reaches the job queue's tables, and nothing else.
    EXPECT_EQ(jobsUserColumn(QStringLiteral("SHOW TABLES")), jobQueueTables());
    EXPECT_EQ(jobsUserColumn(QStringLiteral("SELECT count(*) FROM jobqueue_job")), QStringList{"1"});
    for (const char* refused :
         {"SELECT count(*) FROM NCA_TASKS", "INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (1, 33, '')",
          "SELECT count(*) FROM GUI_USERS", "SELECT count(*) FROM mysql.user", "CREATE TABLE planted (i INT)",
          "DROP TABLE jobqueue_job", "DELETE FROM schema_properties"}) {
        const QString said = query(jobsUser, QStringLiteral("Jobs-Only-1"), QLatin1String(refused));
        EXPECT_TRUE(said.startsWith(QLatin1String("error: "))) << refused << ": " << said.toStdString();
    }

    // The web server's user reads taskd's settings, never the cluster's.
    const struct stat own = statOf(node.path("etc/taskd.ini"));
    EXPECT_EQ(own.st_mode & 07777, 0640u);
    EXPECT_EQ(own.st_gid, node.webGid());
    const QByteArray taskdIni = QFile::encodeName(node.path("etc/taskd.ini"));
    const QByteArray settings = QFile::encodeName(node.path("etc/kovo_database.ini"));
    EXPECT_EQ(node.asWebServersUser([&] { return ::open(taskdIni.constData(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
    EXPECT_EQ(node.asWebServersUser([&] { return ::open(settings.constData(), O_RDONLY) >= 0 ? 1 : 0; }), 0)
        << "the web server's user reads the cluster's credentials";
    EXPECT_NE(statOf(node.path("etc/kovo_database.ini")).st_gid, node.webGid());
}
// The insights, as that user: a pass asks the server nothing that user's
// grants refuse. The server counts every refusal among its access-denied
// errors; counted per user here (the server's user statistics), so that the
// other tests on the same server count for nothing.
TEST_F(DaemonStoreMariaDbTest, AnInsightsPassOfTheJobQueuesUserIsRefusedNothing)
{
    ASSERT_EQ(adminQuery(QStringLiteral("SET GLOBAL userstat = 1")), QString());
    TestFiles::setIniDirectives(node.path("etc/taskd.ini"), {{"kovo_jobqueue.pulse.stats_interval", "1"}});
    ASSERT_GT(theReadmesTaskd(), 0);
    // A job: the passes wait for an application's first one.
    EXPECT_EQ(node.storeJob(), "1");
    const QString mark = QStringLiteral("SELECT property_value FROM schema_properties WHERE property = "
                                        "'JOBQUEUE_PULSE_LATEST_UPDATE'");
    const auto passed = [&](int passes) {
        // Each pass moves the mark on by its interval.
        QStringList marks;
        return TestWait::waitUntil(
            [&] {
                const QString now = adminQuery(mark);
                if (!now.isEmpty() && !now.startsWith(QLatin1String("error: ")) && !marks.contains(now))
                    marks << now;
                return marks.size() >= passes;
            },
            DaemonStore::WaitMs);
    };
    ASSERT_TRUE(passed(3)) << node.installation().readFile(QStringLiteral("var/log/taskd.log")).constData();

    const QString denied =
        adminQuery(QStringLiteral("SELECT ACCESS_DENIED FROM information_schema.USER_STATISTICS WHERE USER = '%1'")
                       .arg(jobsUser));
    EXPECT_EQ(denied.toStdString(), "0");
    const QString log = QString::fromUtf8(node.installation().readFile(QStringLiteral("var/log/taskd.log")));
    EXPECT_FALSE(log.contains(QLatin1String(" ERROR] "))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(" WARNING] "))) << log.toStdString();
}
} // namespace
