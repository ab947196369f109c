// Configuration, statistics and application commands through the running
// daemon's socket.
#include "TaskdProcess.h"
#include "TestSqlScript.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

using namespace TaskdTest;

namespace
{
class TaskdConfigCommandTest : public RunningTaskdTest
{
protected:
    // Without job execution the queue cache is refreshed with the scheduler's
    // idle round, every idle_timeout seconds.
    TaskdConfigCommandTest()
        : RunningTaskdTest({{"execute_jobs", "0"},
                            {"queues_update_frequency", "1"},
                            {"idle_timeout", "1"},
                            {"daemon.log_verbosity_level", "2"},
                            {"max_http_jobs", "17"}})
    {
    }
    void SetUp() override
    {
        // The first-job table of the insights lives in statistics.db on a
        // single server (the cluster's schema has it already).
        if (!TaskdProcess::onMariaDb()) {
            QString error;
            ASSERT_TRUE(TestSqlScript::runOnSqliteFile(daemon.path(QStringLiteral("var/db/statistics.db")),
                                                       daemon.path(QStringLiteral("share/statistics_sqlite_create_database.sql")),
                                                       &error))
                << error.toStdString();
        }
        startedAfter = QDateTime::currentDateTime().addSecs(-1);
        RunningTaskdTest::SetUp();
    }

    QByteArray send(const QByteArray& body) { return daemon.request(body); }
    static QJsonObject object(const QByteArray& reply)
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << reply.constData();
        return document.object();
    }
    /// Runs a statement on the database that holds the insights tables.
    void statisticsExec(const QString& statement)
    {
        if (TaskdProcess::onMariaDb()) {
            daemon.exec(statement);
            return;
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stats"));
            db.setDatabaseName(daemon.path(QStringLiteral("var/db/statistics.db")));
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stats"));
    }
    QVariantMap statisticsRow(const QString& select)
    {
        if (TaskdProcess::onMariaDb())
            return daemon.row(select);
        QVariantMap values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stats"));
            db.setDatabaseName(daemon.path(QStringLiteral("var/db/statistics.db")));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(select) && query.next())
                    for (int i = 0; i < query.record().count(); ++i)
                        values.insert(query.record().fieldName(i), query.value(i));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stats"));
        return values;
    }
    /// The configured database password: the cluster's own, or one written
    /// for the test on a single server (where nothing uses it).
    QByteArray password() const { return TaskdProcess::onMariaDb() ? QByteArray("kovo_test_pw") : QByteArray("s3cret"); }

    QDateTime startedAfter;
};

TEST_F(TaskdConfigCommandTest, GetConfigGivesEveryValueAsAStringAndNeverThePassword)
{
    if (!TaskdProcess::onMariaDb()) {
        // An empty password is shown as it is.
        EXPECT_EQ(object(send(R"({"cmd":"getConfig"})")).value(QStringLiteral("database.password")),
                  QJsonValue(QString()));
        daemon.setDirectives({{"database.password", password()}});
        EXPECT_EQ(send(R"({"cmd":"reloadConfig"})"), "true");
    }
    const QByteArray reply = send(R"({"cmd":"getConfig"})");
    const QJsonObject config = object(reply);
    EXPECT_FALSE(reply.contains(password())) << reply.constData();
    EXPECT_EQ(config.value(QStringLiteral("database.password")), QJsonValue(QStringLiteral("******")));
    EXPECT_EQ(config.value(QStringLiteral("max_http_jobs")), QJsonValue(QStringLiteral("17")));
    EXPECT_EQ(config.value(QStringLiteral("daemon.log_verbosity_level")), QJsonValue(QStringLiteral("2")));
    EXPECT_TRUE(config.contains(QStringLiteral("execute_jobs")));
    EXPECT_TRUE(config.contains(QStringLiteral("binding")));
    EXPECT_EQ(config.contains(QStringLiteral("database")), !TaskdProcess::onMariaDb());
    for (auto it = config.begin(); it != config.end(); ++it)
        EXPECT_TRUE(it.value().isString()) << it.key().toStdString();
    EXPECT_GE(config.size(), 51);
}

TEST_F(TaskdConfigCommandTest, ReloadTakesUpTheNewFileAndABadBindingKeepsWhatWasRead)
{
    const QString debugLine = QStringLiteral("DBG3]");
    send(R"({"cmd":"isSuspended"})");
    EXPECT_FALSE(daemon.log().contains(debugLine));

    daemon.setDirectives({{"daemon.log_verbosity_level", "5"}});
    EXPECT_EQ(send(R"({"cmd":"reloadConfig"})"), "true");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("NOTICE] Config changed")));
    send(R"({"cmd":"isSuspended"})");
    EXPECT_TRUE(daemon.log().contains(debugLine));

    // The binding cannot be used: "false" and the reason; the values read
    // before it stay in force, and the daemon keeps its socket.
    daemon.setDirectives({{"binding", "bogus://nowhere"}, {"max_http_jobs", "23"}});
    EXPECT_EQ(send(R"({"cmd":"reloadConfig"})"), "false");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] Bad configuration reload: Unknown binding type")))
        << daemon.log().toStdString();
    EXPECT_EQ(object(send(R"({"cmd":"getConfig"})")).value(QStringLiteral("max_http_jobs")),
              QJsonValue(QStringLiteral("23")));
}

TEST_F(TaskdConfigCommandTest, EveryLoadWarnsOfMistypedLines)
{
    const QRegularExpression unknown(QStringLiteral("WARNING\\] \\S+/etc/taskd\\.ini:\\d+: kovo_jobqueue\\.histroy is "
                                                    "no directive of kovo_jobqueue; its value is not used"));
    const QRegularExpression outside(QStringLiteral("WARNING\\] \\S+/etc/taskd\\.ini:\\d+: kovo_jobqueue\\.history=-5 "
                                                    "lies outside its range \\(0 to 9999\\); -5 is used"));
    EXPECT_FALSE(daemon.log().contains(QStringLiteral("WARNING]"))) << daemon.log().toStdString();
    daemon.setDirectives({{"histroy", "3"}, {"history", "-5"}});
    for (int load = 1; load <= 2; ++load) {
        EXPECT_EQ(send(R"({"cmd":"reloadConfig"})"), "true");
        EXPECT_EQ(daemon.log().count(unknown), load) << daemon.log().toStdString();
        EXPECT_EQ(daemon.log().count(outside), load);
    }
}

TEST_F(TaskdConfigCommandTest, StatisticsCountJobsByStatusGroupUnderTheDefaultQueuesName)
{
    // The queue cache fills on the store's first periodic refresh.
    ASSERT_TRUE(waitUntil([&] { return send(R"({"cmd":"getStatistics"})").startsWith(R"({"default":)"); }, 30000));
    const QByteArray empty = send(R"({"cmd":"getStatistics"})");
    const QRegularExpression emptyForm(QStringLiteral(
        R"re(^\{"default":\{"waiting":0,"waiting_predecessor":0,"in_progress":0,"completed":0,"failed":0,)re"
        R"re("logically_failed":0,"scheduled":0,"avg_wait":0,"avg_run":0,"added":0,"served":0,)re"
        R"re("startup_time":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"\}\}$)re"));
    const QRegularExpressionMatch match = emptyForm.match(QString::fromUtf8(empty));
    ASSERT_TRUE(match.hasMatch()) << empty.constData();
    const QDateTime started = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_GE(started, startedAfter.addSecs(-1));
    EXPECT_LE(started, QDateTime::currentDateTime());

    // One job per status; removed (8) and suspended (10) count nowhere, the
    // failure statuses and time-outs count as failed.
    const int statuses[] = {0, 0, 1, 2, 3, 4, 5, 7, 13, 6, 9, 8, 10};
    for (int status : statuses) {
        const QByteArray id = send(R"({"cmd":"createHttpJob","script":"/s.php"})");
        ASSERT_GT(id.toLongLong(), 0) << id.constData();
        daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = %1 WHERE id = %2").arg(status).arg(QString::fromLatin1(id)));
    }
    // Waits of 10 and 20 s, runs of 30 and 60 s.
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '2026-01-01 10:00:00', start_time = "
                               "'2026-01-01 10:00:10', end_time = '2026-01-01 10:00:40' WHERE id = 1"));
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '2026-01-01 11:00:00', start_time = "
                               "'2026-01-01 11:00:20', end_time = '2026-01-01 11:01:20' WHERE id = 2"));
    daemon.exec(QStringLiteral("UPDATE jobqueue_queue_stats SET total_added_jobs = 7, total_served_jobs = 5 WHERE queue_id = 1"));
    // A quote in the default queue's name is escaped.
    daemon.exec(QStringLiteral("UPDATE jobqueue_queue SET name = 'de\"fault' WHERE id = 1"));
    ASSERT_TRUE(waitUntil([&] { return send(R"({"cmd":"getStatistics"})").startsWith(R"({"de\"fault":)"); }, 30000));
    EXPECT_EQ(send(R"({"cmd":"getStatistics"})"),
              R"({"de\"fault":{"waiting":2,"waiting_predecessor":1,"in_progress":1,"completed":2,"failed":3,)"
              R"("logically_failed":1,"scheduled":1,"avg_wait":15,"avg_run":45,"added":7,"served":5,)"
              R"("startup_time":")" + match.captured(1).toLatin1() + R"("}})");
}

TEST_F(TaskdConfigCommandTest, ApplicationsAreListedAndAStoreFailureIsFalse)
{
    EXPECT_EQ(send(R"({"cmd":"getApplications"})"), "[]");
    daemon.exec(QStringLiteral("INSERT INTO jobqueue_application (id, name) VALUES (4, 'shop'), (9, 'say \"hi\"')"));
    const QByteArray listed = send(R"({"cmd":"getApplications"})");
    EXPECT_TRUE(listed == R"(["shop","say \"hi\""])" || listed == R"(["say \"hi\"","shop"])") << listed.constData();

    daemon.exec(QStringLiteral("DROP TABLE jobqueue_application"));
    EXPECT_EQ(send(R"({"cmd":"getApplications"})"), "false");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("WARNING] getApplications:")));
}

TEST_F(TaskdConfigCommandTest, RetroAnalyzeStatsReplacesTheFirstJobTimeAndReportsAFailure)
{
    const QString select = QStringLiteral("SELECT first_time_updated FROM jobqueue_executions_first_jobs WHERE app_id = 5");
    EXPECT_EQ(send(R"({"cmd":"retroAnalyzeStats","options":{"app_id":5},"firstJobTimestamp":1700000000})"), "true");
    EXPECT_EQ(statisticsRow(select).value(QStringLiteral("first_time_updated")).toLongLong(), 1700000000);
    EXPECT_EQ(send(R"({"cmd":"retroAnalyzeStats","options":{"app_id":5},"firstJobTimestamp":1600000000})"), "true");
    EXPECT_EQ(statisticsRow(select).value(QStringLiteral("first_time_updated")).toLongLong(), 1600000000);

    // Not stored: not reported as taken.
    statisticsExec(QStringLiteral("DROP TABLE jobqueue_executions_first_jobs"));
    EXPECT_EQ(send(R"({"cmd":"retroAnalyzeStats","options":{"app_id":5},"firstJobTimestamp":1700000000})"), "false");
    EXPECT_TRUE(daemon.log().contains(QStringLiteral("ERROR] retroAnalyzeStats:")));
}
} // namespace
