// The statement layer of the job store on a real database: catalogue,
// schema, clock, job reads and the job list, the job state machine, retry
// records, the scheduler's selection, rules, queues and heartbeats.
#include "JqDbInitData.h"
#include "JqQueriesXml.h"
#include "KDbConfigReader.h"
#include "KSafeSqlQuery.h"
#include "StoreBackend.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>

namespace
{
// Adds nothing to StoreBackend and just names the suite. The helper job() takes status,
// predecessor, type, priority and queue in this order, so job(10, 0, 3) is a suspended job of type
// 3 without a predecessor.
class JqDBHandlerTest : public StoreBackend
{
};

// Scans the raw text for name attributes instead of parsing XML, because the MySQL text is a
// fragment without a root of its own. Names with characters other than lower-case letters and
// underscores would be missed.
QStringList statementNames(const char* xml)
{
    QStringList names;
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("name=\"([a-z_]+)\"")).globalMatch(QString::fromUtf8(xml));
    while (it.hasNext())
        names << it.next().captured(1);
    return names;
}
} // namespace

TEST_F(JqDBHandlerTest, EveryStatementOfTheDialectPreparesAndTheMySqlTextsWin)
{
    QStringList names = statementNames(jqSqliteQueriesXml);
    const QStringList mysqlNames = statementNames(jqMysqlQueriesXmlDiff);
    // The MySQL catalogue is built on top of the SQLite one, so on MySQL both sets of names must
    // resolve. A name found in both is tried twice.
    if (isMySql)
        names += mysqlNames;
    for (const QString& name : names)
        EXPECT_NO_THROW(handler().getQuery(conn(), name)) << name.toStdString();

    const QString getTime = KDbConfigReader::instance()->getStatement(QStringLiteral("get_time"));
    // DATE_FORMAT is a MySQL function, so its presence tells which of the two texts for get_time
    // was loaded. On MySQL the later definition has to replace the earlier one.
    EXPECT_EQ(getTime.contains(QLatin1String("DATE_FORMAT")), isMySql) << getTime.toStdString();
    if (!isMySql) {
        // The statement exists in the MySQL part only, so SQLite refuses it by name. The heartbeat
        // test below depends on this same message.
        EXPECT_EQ(thrownText([] { handler().getQuery(conn(), QStringLiteral("update_node_status")); }),
                  QStringLiteral("No such query: update_node_status"));
    }
    // The merged catalogue: SQLite texts first, the MySQL ones just before the end.
    const QString merged = jqCreateMysqlQueriesXml(QString::fromUtf8(jqSqliteQueriesXml), QString::fromUtf8(jqMysqlQueriesXmlDiff));
    // The fragment must go inside the root element, directly before the closing tag, with its text
    // unchanged.
    EXPECT_TRUE(merged.endsWith(QString::fromUtf8(jqMysqlQueriesXmlDiff) + QLatin1String("</KDb>\n")));
    EXPECT_EQ(mysqlNames.size(), 13);
}

TEST_F(JqDBHandlerTest, SchemaScriptRunsAgainOverAnExistingDatabaseAndStopsAtOtherFailures)
{
    if (isMySql) {
        // A cluster schema gets no pragmas and no script.
        JqDbInitData data;
        // Text that would fail if it were run. The true result therefore shows that the script is
        // skipped on a cluster schema.
        data.schemaScript = QStringLiteral("THIS IS NOT SQL");
        EXPECT_TRUE(handler().init(conn(), 7, data, true));
        EXPECT_EQ(handler().nodeId(), 7);
        return;
    }
    JqDbInitData data;
    // The script has already run once when the database was opened, so this is a second run over
    // existing tables and seed rows.
    data.schemaScript = QString::fromUtf8(install.readFile(QStringLiteral("share/jobqueue_sqlite_create_database.sql")));
    ASSERT_FALSE(data.schemaScript.isEmpty());
    EXPECT_TRUE(handler().init(conn(), 1, data, true)) << handler().lastError().toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_queue")), QStringLiteral("1"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM version")), QStringLiteral("1"));
    // init() returned true and still left an error text: the repeated seed rows hit a uniqueness
    // constraint, which init() tolerates. So lastError() alone does not tell that init() failed.
    EXPECT_TRUE(handler().lastError().contains(QLatin1String("UNIQUE"))) << handler().lastError().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("DB Schema INIT OK")).size(), 2);

    // The script is cut at semicolons and run piece by piece. The second piece fails because the
    // table exists, and unlike a uniqueness refusal this stops the run.
    data.schemaScript = QStringLiteral("SELECT 1;   CREATE TABLE jobqueue_job (x INTEGER);  SELECT 2;  ");
    EXPECT_FALSE(handler().init(conn(), 1, data, true));
    // The pieces are not trimmed: of the four blanks after the colon, one belongs to the message
    // and three come from the script.
    EXPECT_TRUE(handler().lastError().startsWith(QLatin1String("Unable to init DB schema:    CREATE TABLE jobqueue_job (x INTEGER). ")))
        << handler().lastError().toStdString();
    // The failed run leaves the existing schema readable, with its version unchanged.
    EXPECT_EQ(handler().getSchemaVersion(conn()), QStringLiteral("2.0.0"));
}

TEST_F(JqDBHandlerTest, ClockOffsetIsMeasuredAgainstTheDatabase)
{
    handler().refreshTimeOffsetFromDb(conn());
    // Two seconds of tolerance, since the two clocks are read one after the other and a second may
    // turn in between.
    EXPECT_LE(qAbs(handler().timeOffset()), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("Time offset from database server:")).size(), 2); // open, and here
    if (!isMySql)
        return;
    // The session's clock 30 s ahead of the node.
    exec(QStringLiteral("SET SESSION timestamp = UNIX_TIMESTAMP() + 30"));
    // The offset is the node's time minus the database's, hence -30 for a database 30 s ahead.
    // getCurrentDbTime() has to take it off the node's time, which gives now + 30.
    handler().refreshTimeOffsetFromDb(conn());
    EXPECT_NEAR(handler().timeOffset(), -30, 1);
    EXPECT_NEAR(QDateTime::currentDateTime().secsTo(handler().getCurrentDbTime()), 30, 1);
    exec(QStringLiteral("SET SESSION timestamp = DEFAULT"));
    // Measured again after the session clock is back to normal; in the opposite order the handler
    // would keep the offset of -30.
    handler().refreshTimeOffsetFromDb(conn());
}

TEST_F(JqDBHandlerTest, JobsLockIsTheSchemasNamedLock)
{
    if (!isMySql)
        GTEST_SKIP() << "the cluster lock exists on MySQL only";
    // A timeout of 0 makes GET_LOCK answer at once: 1 when obtained, 0 when another session holds
    // it. The probe runs on the admin connection because the session that owns a lock can take it
    // again.
    const QString probe = QStringLiteral("SELECT GET_LOCK('%1.jobqueue.job',0)").arg(server->database());
    ASSERT_TRUE(handler().acquireJobsLock(conn()));
    EXPECT_EQ(TestSqlScript::rows(adminDatabase(), probe).value(0).value(0), QStringLiteral("0"));
    handler().releaseJobsLock(conn());
    // The probe does more than look: an answer of 1 means that the admin session now owns the
    // lock, which the next check needs.
    EXPECT_EQ(TestSqlScript::rows(adminDatabase(), probe).value(0).value(0), QStringLiteral("1"));
    // Now the other session holds it: releasing it here is refused.
    EXPECT_TRUE(thrownText([] { handler().releaseJobsLock(conn()); }).startsWith(QLatin1String("Unable to unlock jobs execution list. ")));
    EXPECT_EQ(log.linesWith(QStringLiteral("Locking jobs execution list")).size(), 1);
}

TEST_F(JqDBHandlerTest, SqlSafeStringAndIdLists)
{
    // With true the text is only escaped, for use inside quotes the caller writes. With false the
    // quotes are part of the result, and a null string becomes the bare word NULL.
    EXPECT_EQ(handler().sqlSafeString(conn(), QStringLiteral("it's"), true), QStringLiteral("it''s"));
    EXPECT_TRUE(handler().sqlSafeString(conn(), QStringLiteral("it's"), false).startsWith(QLatin1Char('\'')));
    EXPECT_EQ(handler().sqlSafeString(conn(), QString(), false), QStringLiteral("NULL"));
    EXPECT_EQ(idsToBindedValue({}), QString());
    // The ids keep their given order and are joined without blanks. An empty list gives an empty
    // text, not a valid IN list.
    EXPECT_EQ(idsToBindedValue({7, 12, 3}), QStringLiteral("7,12,3"));
}

TEST_F(JqDBHandlerTest, GetJobReadsTheRowWithItsRuleAndHidesRemovedJobs)
{
    const qint64 rule = handler().createSchedule(conn(), 3, "/bin/true", "[]", 2, "nightly", true, 99, "0 3 * * *",
                                                 "X-A: 1", 1, 5, QStringLiteral("{\"validate_ssl\":1}"));
    // The positional arguments are easy to mix up. After the variables come priority 2, status 9,
    // name, predecessor, persistence, timeout, headers, rule id, schedule time, queue 1,
    // application 5, options and a last date, left unset here.
    const qint64 id = handler().createJob(conn(), 3, "/bin/true", "[]", 2, 9, "nightly", 0, true, 99, "X-A: 1", rule,
                                          QDateTime::currentDateTime().addSecs(600), 1, 5,
                                          QStringLiteral("{\"env\":{\"A\":\"1\",\"B\":\"x y\"}}"), QDateTime());
    JqJob job;
    handler().getJob(conn(), id, job);
    EXPECT_EQ(job.id, id);
    EXPECT_EQ(job.type, JqJob::TYPE_CLI);
    EXPECT_EQ(job.status, JqJob::STATUS_SCHEDULED);
    EXPECT_EQ(job.priority, JqJob::PRIORITY_HIGH);
    // Priorities are stored reversed, as 3 minus the caller's value: 2 is stored as 1, 3 as 0.
    // Ascending order in the database then puts the most urgent first, and reading turns the value
    // back.
    EXPECT_EQ(column(id, QStringLiteral("priority")), QStringLiteral("1"));
    // The schedule text is not the job's own; it is read from its rule, which matters when the
    // rule is deleted below.
    EXPECT_EQ(job.schedule, QByteArray("0 3 * * *"));
    EXPECT_EQ(job.scheduleId, rule);
    EXPECT_EQ(job.queueName, QByteArray("default"));
    // -1 stands for a job that has not reported progress, as distinct from a reported 0.
    EXPECT_EQ(job.progress, -1);
    // The env object in the JSON options is unfolded into "name=value" strings, and a blank in a
    // value is kept.
    EXPECT_EQ(job.env, (QList<QString>{QStringLiteral("A=1"), QStringLiteral("B=x y")}));
    EXPECT_TRUE(job.persistent);
    EXPECT_EQ(job.timeout, 99);
    EXPECT_EQ(job.applicationId, 5);
    EXPECT_EQ(job.retryCount, 10);
    EXPECT_EQ(handler().getJobStatus(conn(), id), 9);

    // The rule deleted: the job keeps its rule id, without schedule text.
    ASSERT_TRUE(handler().deleteSchedulingRule(conn(), rule));
    // Deleting a rule keeps its row but clears the schedule, so the job still finds the id and
    // reads an empty text.
    handler().getJob(conn(), id, job);
    EXPECT_EQ(job.scheduleId, rule);
    EXPECT_TRUE(job.schedule.isEmpty());

    handler().setJobProgress(conn(), id, 40, QStringLiteral("half"));
    handler().getJob(conn(), id, job);
    EXPECT_EQ(job.progress, 40);
    EXPECT_EQ(job.progressMessage, QByteArray("half"));

    // Removal marks the row with status 8 and does not delete it. The reads must treat such a row
    // exactly like an id that was never used, which the next checks compare.
    ASSERT_TRUE(handler().removeJob(conn(), id));
    const QString missing = QStringLiteral("getJob: No job with such id exists: %1").arg(id);
    EXPECT_EQ(thrownText([&] { handler().getJob(conn(), id, job); }), missing);
    // The message is kept in lastError() as well as thrown, so a caller that swallows the
    // exception can still report it.
    EXPECT_EQ(handler().lastError(), missing);
    EXPECT_EQ(thrownText([&] { handler().getJob(conn(), 999999, job); }), QStringLiteral("getJob: No job with such id exists: 999999"));
    EXPECT_EQ(thrownText([&] { handler().getJobStatus(conn(), id); }), QStringLiteral("getJobStatus: No job with such id exists: %1").arg(id));
}

TEST_F(JqDBHandlerTest, DependentJobsAreTheDirectSuccessorsThatAreNotRemoved)
{
    const qint64 a = job(2);
    const qint64 b = job(1, a);
    // Already completed, and still expected below: apart from removal, the state of a successor
    // plays no part.
    const qint64 c = job(4, a);
    const qint64 removed = job(1, a);
    job(1, b);
    handler().removeJob(conn(), removed);
    QList<JqJob> list;
    // Asked first because c has no successors and the list has to stay empty; the same list is
    // used for a afterwards.
    handler().getDependentJobs(conn(), c, list);
    EXPECT_TRUE(list.isEmpty());
    handler().getDependentJobs(conn(), a, list);
    QList<qint64> ids;
    for (const JqJob& j : list)
        ids << j.id;
    // Sorted here because the test does not rely on any order from the call.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<qint64>{b, c}));
    EXPECT_EQ(list.first().predecessor, a);
    EXPECT_EQ(list.first().queueName, QByteArray("default"));
    EXPECT_EQ(handler().getSuccessorsJobs(conn(), a).size(), 2);
}

TEST_F(JqDBHandlerTest, JobListFiltersSortsAndPages)
{
    // id 1..6: names and scripts for the patterns, one removed, one of a rule.
    const qint64 rule = handler().createSchedule(conn(), 0, "/r.php", "", 1, "r", false, 0, "* * * * *", "", 1, 0, QString());
    // This is the one job with application 3, which the application filter further down must find
    // alone.
    const qint64 report1 = handler().createJob(conn(), 0, "/report.php", "", 3, 0, "report-daily", 0, false, 0, "", 0, QDateTime(), 1, 3, QString(), QDateTime());
    const qint64 report2 = handler().createJob(conn(), 1, "http://h/42.php", "", 0, 4, "report", 0, false, 0, "", 0, QDateTime(), 1, 0, QString(), QDateTime());
    const qint64 noName = handler().createJob(conn(), 3, "/bin/x 42", "", 1, 2, QByteArray(), 0, false, 0, "", 0, QDateTime(), 1, 0, QString(), QDateTime());
    const qint64 ruled = handler().createJob(conn(), 0, "/r.php", "", 1, 9, "r", 0, false, 0, "", rule, QDateTime::currentDateTime().addSecs(60), 1, 0, QString(), QDateTime());
    const qint64 removed = handler().createJob(conn(), 0, "/gone.php", "", 1, 0, "gone", 0, false, 0, "", 0, QDateTime(), 1, 0, QString(), QDateTime());
    const qint64 percent = handler().createJob(conn(), 0, "/p.php", "", 1, 0, "100%_done", 0, false, 0, "", 0, QDateTime(), 1, 0, QString(), QDateTime());
    handler().removeJob(conn(), removed);

    struct Case
    {
        const char* what;
        QByteArray name, script, search;
        // Bit masks, where bit n selects value n: 31 covers types 0 to 4, 15 priorities 0 to 3,
        // 131071 statuses 0 to 16. Mask 0 filters nothing. The full status mask includes bit 8 and
        // yet hides removed jobs; naming bit 8 alone shows them.
        uint types, priorities, statuses;
        // A positive value is one rule's id. Of the special values, -1 does not filter, 0 wants
        // jobs without a rule and -2 jobs of any rule.
        qint64 ruleId;
        QList<qint64> expected; // sorted by id
    };
    // A null array, which switches a filter off. It must not be confused with "", which as a name
    // asks for jobs without one.
    const QByteArray none;
    // Patterns cover the whole value and only the star is special: "/r*" finds /report.php and
    // /r.php. In SQL an unescaped underscore would let "report_daily" match "report-daily". A
    // numeric search compares ids and texts: with ruled as id 4, it also finds the two scripts
    // containing 42.
    const QList<Case> cases = {
        {"neutral filters hide removed jobs", none, none, none, 31, 15, 131071, -1, {report1, report2, noName, ruled, percent}},
        {"status mask 0 too", none, none, none, 0, 0, 0, -1, {report1, report2, noName, ruled, percent}},
        {"only removed", none, none, none, 31, 15, 1u << 8, -1, {removed}},
        {"priority 0 is stored 3", none, none, none, 31, 1, 131071, -1, {report2}},
        {"types 1 and 3", none, none, none, (1u << 1) | (1u << 3), 15, 131071, -1, {report2, noName}},
        {"name pattern with a star", "report*", none, none, 31, 15, 131071, -1, {report1, report2}},
        {"empty name: jobs without one", "", none, none, 31, 15, 131071, -1, {noName}},
        {"percent in a name is no wildcard", "100%*", none, none, 31, 15, 131071, -1, {percent}},
        {"underscore is no wildcard", "report_daily", none, none, 31, 15, 131071, -1, {}},
        {"script pattern", none, "/r*", none, 31, 15, 131071, -1, {report1, ruled}},
        {"free text number: id or text", none, none, QByteArray::number(ruled), 31, 15, 131071, -1, {report2, noName, ruled}},
        {"free text number only as id", none, none, QByteArray::number(percent), 31, 15, 131071, -1, {percent}},
        {"free text 42 in name or script", none, none, "42", 31, 15, 131071, -1, {report2, noName}},
        {"free text letters", none, none, "daily", 31, 15, 131071, -1, {report1}},
        {"a rule's jobs", none, none, none, 31, 15, 131071, rule, {ruled}},
        {"any rule's jobs", none, none, none, 31, 15, 131071, -2, {ruled}},
        {"jobs of no rule", none, none, none, 31, 15, 131071, 0, {report1, report2, noName, percent}},
    };
    for (const Case& c : cases) {
        QList<JqJob> jobs;
        int total = -1;
        // Sorted by id ascending with a page of 100, so one page holds all matches and the ids can
        // be compared in order.
        handler().getJobsList(conn(), jobs, total, {}, {}, c.name, c.script, c.types, c.priorities, c.statuses, c.ruleId,
                              none, none, none, none, c.search, JqJob::SORT_BY_ID, JqJob::SORT_ASC, 0, 100);
        QList<qint64> ids;
        for (const JqJob& j : jobs)
            ids << j.id;
        EXPECT_EQ(ids, c.expected) << c.what;
        // The total comes from its own count statement, so it is checked apart from the returned
        // rows.
        EXPECT_EQ(total, c.expected.isEmpty() ? 0 : c.expected.size()) << c.what;
    }

    // The statement texts as logged: no ORDER BY for key 0, the removed status kept out.
    QList<JqJob> jobs;
    int total = 0;
    handler().getJobsList(conn(), jobs, total, {1}, {3}, none, none, 31, 15, 131071, -1, none, none, none, none, none,
                          JqJob::SORT_NONE, JqJob::SORT_ASC, 0, 10);
    EXPECT_EQ(total, 1);
    const QStringList lines = log.linesWith(QStringLiteral("getJobsList: SELECT "));
    // A call with matches logs two statements, first the count and then the page. The last two
    // lines therefore belong to the call just made, not to the table of cases above.
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.at(lines.size() - 2).contains(QLatin1String(
        "SELECT COUNT(*) FROM jobqueue_job LEFT JOIN jobqueue_queue ON (jobqueue_job.queue_id = jobqueue_queue.id)")));
    // The full type and priority masks add no condition at all, while the full status mask becomes
    // the exclusion of 8. The limit is written as start, then count.
    EXPECT_TRUE(lines.last().contains(QLatin1String(
        "WHERE 1 AND jobqueue_job.queue_id IN (1) AND (jobqueue_job.status < 8 or jobqueue_job.status > 8) AND jobqueue_job.application_id IN (3) LIMIT 0,10")))
        << lines.last().toStdString();
    EXPECT_TRUE(log.linesWith(QStringLiteral("getJobsList: total returned")).last().endsWith(QLatin1String("total returned 1 ")));

    // Paging and order: a page beyond the rows keeps the total.
    jobs.clear();
    // Descending order gives percent, ruled, noName, report2, report1. Skipping one and taking two
    // leaves ruled and noName, while the total still counts all five.
    handler().getJobsList(conn(), jobs, total, {}, {}, none, none, 31, 15, 131071, -1, none, none, none, none, none,
                          JqJob::SORT_BY_ID_10, JqJob::SORT_DESC, 1, 2);
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs.at(0).id, ruled);
    EXPECT_EQ(jobs.at(1).id, noName);
    EXPECT_EQ(total, 5);
    EXPECT_EQ(jobs.at(0).schedule, QByteArray("* * * * *"));
    EXPECT_EQ(jobs.at(0).progress, -1);
    jobs.clear();
    handler().getJobsList(conn(), jobs, total, {}, {}, none, none, 31, 15, 131071, -1, none, none, none, none, none,
                          JqJob::SORT_BY_ID, JqJob::SORT_ASC, 20, 10);
    EXPECT_TRUE(jobs.isEmpty());
    EXPECT_EQ(total, 5);

    // A count of 0 runs one statement only.
    const int before = log.linesWith(QStringLiteral("getJobsList: SELECT ")).size();
    handler().getJobsList(conn(), jobs, total, {}, {}, "nothing*", none, 31, 15, 131071, -1, none, none, none, none,
                          none, JqJob::SORT_BY_ID, JqJob::SORT_ASC, 0, 10);
    EXPECT_EQ(total, 0);
    // The page statement is skipped when the count is 0, so the log grows by one line and not by
    // two.
    EXPECT_EQ(log.linesWith(QStringLiteral("getJobsList: SELECT ")).size(), before + 1);

    // A quote in a client text is data.
    handler().getJobsList(conn(), jobs, total, {}, {}, "x' OR '1'='1", none, 31, 15, 131071, -1, none, none, none,
                          none, none, JqJob::SORT_BY_ID, JqJob::SORT_ASC, 0, 10);
    // If the quote ended the literal, the OR would be true for every row and the total would not
    // be 0.
    EXPECT_EQ(total, 0);
}

TEST_F(JqDBHandlerTest, JobStateMachine)
{
    const qint64 a = job(0);
    // A null options string is stored as an empty JSON object, so later reads find something to
    // parse.
    EXPECT_EQ(column(a, QStringLiteral("options")), QStringLiteral("{}"));
    EXPECT_EQ(column(a, QStringLiteral("schedule_time")), QStringLiteral("NULL"));
    // Just the date part, the first ten characters, is compared, so the seconds between the two
    // clock readings do not matter.
    EXPECT_EQ(column(a, QStringLiteral("creation_time")).left(10), at(0).left(10));
    EXPECT_EQ(value(QStringLiteral("SELECT total_added_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")), QStringLiteral("1"));

    // 0 -> 2, once; the served counter grows even for the second start.
    handler().startJob(conn(), a, 1);
    handler().startJob(conn(), a, 1);
    // The second start found the job no longer pending and left the row alone, although it raised
    // the counter. The counter thus tells of start calls, not of distinct jobs.
    EXPECT_EQ(status(a), 2);
    EXPECT_EQ(column(a, QStringLiteral("node_id")), QStringLiteral("1"));
    EXPECT_NE(column(a, QStringLiteral("start_time")), QStringLiteral("NULL"));
    EXPECT_EQ(value(QStringLiteral("SELECT total_served_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")), QStringLiteral("2"));

    // 2 -> 10 -> 0 -> 2 -> completed; completion adds the data size each time.
    handler().suspendJob(conn(), a);
    EXPECT_EQ(status(a), 10);
    // A suspended job loses its start time, so the next start sets a new one.
    EXPECT_EQ(column(a, QStringLiteral("start_time")), QStringLiteral("NULL"));
    handler().restartJobInProgress(conn(), a);
    EXPECT_EQ(status(a), 0);
    handler().startJob(conn(), a, 1);
    const double sizeBefore = column(a, QStringLiteral("data_size")).toDouble();
    handler().completeJob(conn(), a, 4, QByteArray(2048, 'o'), QByteArray());
    // Completing again is not refused: it overwrites status 4 with 3 and replaces the output.
    handler().completeJob(conn(), a, 3, "again", "e");
    EXPECT_EQ(status(a), 3);
    EXPECT_EQ(column(a, QStringLiteral("output")), QStringLiteral("again"));
    // The size is in units of 1024 bytes and adds up although the output was replaced: 2048 bytes
    // give 2.0, then "again" and "e" give 6 / 1024. The tolerance covers rounding in the stored
    // number.
    EXPECT_NEAR(column(a, QStringLiteral("data_size")).toDouble() - sizeBefore, 2.0 + 6.0 / 1024, 1e-4);

    // Removal keeps a set end time, stamps a missing one, and happens once.
    const QString end = column(a, QStringLiteral("end_time"));
    EXPECT_TRUE(handler().removeJob(conn(), a));
    EXPECT_EQ(column(a, QStringLiteral("end_time")), end);
    // The result tells whether this call removed the job, so a second call on the same row gives
    // false.
    EXPECT_FALSE(handler().removeJob(conn(), a));
    const qint64 pending = job(0);
    EXPECT_TRUE(handler().removeJob(conn(), pending));
    EXPECT_NE(column(pending, QStringLiteral("end_time")), QStringLiteral("NULL"));

    // Idle restart: any status back to 0 with a schedule time.
    handler().restartJobIdle(conn(), a);
    // The job had been removed, so an idle restart also brings back status 8, with its old output
    // cleared.
    EXPECT_EQ(status(a), 0);
    EXPECT_NE(column(a, QStringLiteral("schedule_time")), QStringLiteral("NULL"));
    EXPECT_EQ(column(a, QStringLiteral("output")), QStringLiteral("NULL"));

    // failJob only from running.
    handler().failJob(conn(), a, 13, QStringLiteral("out"), QStringLiteral("err"));
    // The job was pending, so the failure was ignored: no status 13, and no error to the caller
    // either.
    EXPECT_EQ(status(a), 0);
    handler().startJob(conn(), a, 1);
    handler().failJob(conn(), a, 13, QStringLiteral("out"), QStringLiteral("err"));
    EXPECT_EQ(status(a), 13);
    EXPECT_EQ(column(a, QStringLiteral("error")), QStringLiteral("err"));

    // Scheduled jobs are released from 9 only.
    const qint64 scheduled = job(9);
    EXPECT_TRUE(handler().releaseScheduledJob(conn(), scheduled));
    EXPECT_EQ(status(scheduled), 0);
    // The answer is true although the job has status 13 and stays there. A caller cannot take the
    // result as proof that a job was released.
    EXPECT_TRUE(handler().releaseScheduledJob(conn(), a));
    EXPECT_EQ(status(a), 13);

    // Abort: running or suspended command-line jobs only.
    const qint64 http = job(2, 0, 0);
    // Types 2 and 3 are the command-line ones here. The three jobs differ so that each condition
    // fails alone: http has the right status but the wrong type, doneCli the right type but a
    // finished status.
    const qint64 cli = job(10, 0, 3);
    const qint64 doneCli = job(4, 0, 2);
    EXPECT_FALSE(handler().abortJob(conn(), http, QStringLiteral("no")));
    EXPECT_FALSE(handler().abortJob(conn(), doneCli, QStringLiteral("no")));
    EXPECT_TRUE(handler().abortJob(conn(), cli, QStringLiteral("by user")));
    EXPECT_EQ(status(http), 2);
    // An aborted job gets status 16, a final status of its own, and the given reason goes to the
    // error column.
    EXPECT_EQ(status(cli), 16);
    EXPECT_EQ(column(cli, QStringLiteral("error")), QStringLiteral("by user"));
}

TEST_F(JqDBHandlerTest, SuccessorStepsAreOneLevelDeep)
{
    const qint64 a = job(2);
    const qint64 waiting = job(1, a);
    const qint64 running = job(2, a);
    const qint64 grandChild = job(1, waiting);
    handler().updateHasSuccessors(conn(), a);
    EXPECT_EQ(column(a, QStringLiteral("has_successors")), QStringLiteral("1"));

    // Only a direct successor that still waits, status 1, is failed to 15 and given an end time.
    // The running one goes on, and the grandchild keeps waiting for its own predecessor.
    EXPECT_TRUE(handler().failSuccessorsJobs(conn(), a));
    EXPECT_EQ(status(waiting), 15);
    EXPECT_NE(column(waiting, QStringLiteral("end_time")), QStringLiteral("NULL"));
    EXPECT_EQ(status(running), 2);
    EXPECT_EQ(status(grandChild), 1);
    // False because no waiting successor was left to fail; the result says whether a row changed.
    EXPECT_FALSE(handler().failSuccessorsJobs(conn(), a));

    // Restart takes every direct successor back to waiting, removed ones too.
    handler().removeJob(conn(), running);
    // Unlike the failing step, this one ignores the present status: 15 and the removed 8 both
    // return to 1.
    EXPECT_TRUE(handler().restartSuccessorsJobs(conn(), a));
    EXPECT_EQ(status(waiting), 1);
    EXPECT_EQ(status(running), 1);
    EXPECT_EQ(column(waiting, QStringLiteral("end_time")), QStringLiteral("NULL"));
    // Moves the direct successors from waiting to pending. The grandchild stays at 1 until its own
    // predecessor releases it.
    EXPECT_TRUE(handler().releaseSuccessorsJobs(conn(), a));
    EXPECT_EQ(status(waiting), 0);
    EXPECT_EQ(status(grandChild), 1);
    EXPECT_FALSE(handler().releaseSuccessorsJobs(conn(), a));
}

TEST_F(JqDBHandlerTest, StartJobsRunsBatchesOf1001Ids)
{
    QStringList values;
    for (int i = 0; i < 2500; ++i)
        values << QStringLiteral("(0, 0, 2, 'bulk', 1)");
    // Inserted directly instead of through createJob(), so the queue's counters are not touched.
    // All rows belong to queue 1.
    exec(QStringLiteral("INSERT INTO jobqueue_job (type, status, priority, name, queue_id) VALUES ") + values.join(QLatin1Char(',')));
    QList<qint64> ids;
    for (const QStringList& row : rows(QStringLiteral("SELECT id FROM jobqueue_job ORDER BY id")))
        ids << row.first().toLongLong();
    ASSERT_EQ(ids.size(), 2500);
    const qint64 q = queue(QStringLiteral("bulk"));
    // Gives the new queue a counter row, so that its served jobs can be read back below.
    exec(QStringLiteral("INSERT INTO jobqueue_queue_stats (queue_id) VALUES (%1)").arg(q));

    handler().startJobs(conn(), {}, {{1, 5}});
    EXPECT_EQ(log.linesWith(QStringLiteral("Starting jobs at")).size(), 1);
    // With no ids the call ends before the counters, even though the map asks for 5 more on queue
    // 1. The opening log line is written all the same.
    EXPECT_EQ(value(QStringLiteral("SELECT total_served_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")), QStringLiteral("0"));

    // The counts per queue are the caller's word and are not derived from the ids: every job is in
    // queue 1, yet queue q gets 500 of them.
    handler().startJobs(conn(), ids, {{1, 2000}, {q, 500}});
    const QStringList started = log.linesWith(QStringLiteral(" Started "));
    // 2500 ids make batches of 1001, 1001 and 498. The row count below then shows that none was
    // lost or left out at a batch border.
    ASSERT_EQ(started.size(), 3);
    EXPECT_TRUE(started.at(0).contains(QLatin1String("Started 1001 jobs"))) << started.at(0).toStdString();
    EXPECT_TRUE(started.at(1).contains(QLatin1String("Started 1001 jobs")));
    EXPECT_TRUE(started.at(2).contains(QLatin1String("Started 498 jobs")));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE status = 2 AND node_id = 1")), QStringLiteral("2500"));
    EXPECT_EQ(value(QStringLiteral("SELECT total_served_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")), QStringLiteral("2000"));
    EXPECT_EQ(value(QStringLiteral("SELECT total_served_jobs FROM jobqueue_queue_stats WHERE queue_id = %1").arg(q)), QStringLiteral("500"));
}

TEST_F(JqDBHandlerTest, RecoveryTakesOneNodesRunningAndSuspendedJobs)
{
    const qint64 mine = job(2), suspended = job(10), other = job(2), done = job(4);
    // Order matters: all jobs go to node 3 first, then one is moved to node 4. The other way
    // round, node 4's job would be taken back.
    exec(QStringLiteral("UPDATE jobqueue_job SET node_id = 3"));
    exec(QStringLiteral("UPDATE jobqueue_job SET node_id = 4 WHERE id = %1").arg(other));
    handler().addPendingJobRetry(conn(), suspended);
    handler().addPendingJobRetry(conn(), other);
    // The result counts jobs put back to pending: the running one and the suspended one. The
    // completed job of the same node is not among them.
    EXPECT_EQ(handler().recoverJobs(conn(), 3), 2);
    EXPECT_EQ(status(mine), 0);
    EXPECT_EQ(status(suspended), 0);
    EXPECT_EQ(status(other), 2);
    EXPECT_EQ(status(done), 4);
    // A recovered job loses its retry records and starts afresh, while those of the other node's
    // job must survive.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE job_id = %1").arg(suspended)), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE job_id = %1").arg(other)), QStringLiteral("1"));
    EXPECT_EQ(log.linesWith(QStringLiteral("JqDb:: recovered 2 jobs of node 3")).size(), 1);
}

TEST_F(JqDBHandlerTest, RetryRecordsFollowTheAttempts)
{
    const qint64 a = job(0);
    const qint64 b = job(0);
    const qint64 never = job(0);
    handler().startJob(conn(), a, 1);
    handler().startJob(conn(), b, 1);
    // Jobs without records are missing from the map and not listed with 0. A count of 0 means
    // something else, as b shows later.
    EXPECT_TRUE(handler().getRetriesCountForJobs(conn(), {a, b, never}).isEmpty());

    // First failure: the first attempt copied from the job, then the pending one.
    handler().addFirstJobRetry(conn(), a, 11);
    // The job itself is suspended before its next attempt is recorded, and that record then has
    // the same status, 10.
    handler().suspendJob(conn(), a);
    handler().addPendingJobRetry(conn(), a);
    const QList<QStringList> first = rows(QStringLiteral(
        "SELECT status, creation_time = schedule_time, start_time IS NOT NULL, end_time IS NOT NULL FROM jobqueue_job_retries WHERE job_id = %1 ORDER BY id").arg(a));
    ASSERT_EQ(first.size(), 2);
    // The first record is the attempt that failed: status 11 with both times set. The job had no
    // schedule time, so the creation time takes its place and the two are equal.
    EXPECT_EQ(first.at(0), TestSqlScript::row({"11", "1", "1", "1"}));
    EXPECT_EQ(first.at(1).value(0), QStringLiteral("10"));
    EXPECT_EQ(first.at(1).value(3), QStringLiteral("0"));
    // The first attempt is not a retry, so the count is the number of records less one: two
    // records give 1.
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {a, b}), (QMap<qint64, int>{{a, 1}}));

    // Scheduled once, started, completed; a job without an open record is left alone.
    handler().scheduleJobRetry(conn(), a);
    const QString stamp = value(QStringLiteral("SELECT schedule_time FROM jobqueue_job_retries WHERE job_id = %1 AND status = 10").arg(a));
    // Plants a recognisable old date. If a second scheduling call wrote the time again, the date
    // would change, so this shows that only an empty schedule time is filled.
    exec(QStringLiteral("UPDATE jobqueue_job_retries SET schedule_time = '2001-01-01 00:00:00' WHERE job_id = %1 AND status = 10").arg(a));
    handler().scheduleJobRetry(conn(), a);
    EXPECT_EQ(value(QStringLiteral("SELECT schedule_time FROM jobqueue_job_retries WHERE job_id = %1 AND status = 10").arg(a)).left(10), QStringLiteral("2001-01-01"));
    EXPECT_NE(stamp, QStringLiteral("NULL"));
    handler().restartJobInProgress(conn(), a);
    // Only a pending record is moved to running. For b and never there is none, and the call must
    // not create one.
    handler().startJobsRetry(conn(), {a, b, never});
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE status = 2")), QStringLiteral("1"));
    handler().completeJobRetry(conn(), a, 4);
    handler().completeJobRetry(conn(), b, 4);
    // Completing closed a's open record and added nothing for b, which has no records at all at
    // this point.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE end_time IS NULL")), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM jobqueue_job_retries WHERE job_id = %1 ORDER BY id DESC").arg(a)), QStringLiteral("4"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE job_id = %1").arg(b)), QStringLiteral("0"));

    // A never-scheduled job's first record takes its creation time as schedule time.
    handler().addFirstJobRetry(conn(), b, 13);
    EXPECT_EQ(value(QStringLiteral("SELECT schedule_time = creation_time FROM jobqueue_job_retries WHERE job_id = %1").arg(b)), QStringLiteral("1"));
    // With a single record, b is now listed with 0: it has failed once but has not been retried.
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {a, b}), (QMap<qint64, int>{{a, 1}, {b, 0}}));
    // Only the ids asked for, whether they lie close together (b's records
    // sit between a and never) or far apart.
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {never, a}), (QMap<qint64, int>{{a, 1}}));
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {a, never + 1000000}), (QMap<qint64, int>{{a, 1}}));
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {b, never + 1000000}), (QMap<qint64, int>{{b, 0}}));

    handler().removeJobRetries(conn(), a);
    // Every record of a is gone, the first attempt included, so a disappears from the map while b
    // stays.
    EXPECT_EQ(handler().getRetriesCountForJobs(conn(), {a, b}), (QMap<qint64, int>{{b, 0}}));
}

TEST_F(JqDBHandlerTest, SelectionForTheScheduler)
{
    const qint64 high = queue(QStringLiteral("high"), 5);
    const qint64 low = queue(QStringLiteral("low"), 1);
    // Due scheduled jobs: schedule time, then queue priority, then job priority.
    const auto scheduledJob = [&](qint64 q, int priority, const QString& due) {
        // Created with status 9; the due time is then written straight into the row, as job() has
        // no argument for it.
        const qint64 id = job(9, 0, 0, priority, q);
        exec(QStringLiteral("UPDATE jobqueue_job SET schedule_time = '%1' WHERE id = %2").arg(due).arg(id));
        return id;
    };
    // Started before the due times are computed, so it covers at least all the time that passes
    // until the wait is checked near the end.
    QElapsedTimer sinceDue;
    sinceDue.start();
    // One string for three jobs, so they tie exactly on schedule time and the order has to come
    // from the queue and job priorities.
    const QString due = at(-120);
    const qint64 lowQueue = scheduledJob(low, 3, due);
    const qint64 highQueueLowPriority = scheduledJob(high, 0, due);
    const qint64 highQueueHighPriority = scheduledJob(high, 3, due);
    const qint64 earlier = scheduledJob(low, 0, at(-600));
    scheduledJob(high, 3, at(60)); // not yet due
    const qint64 suspendedQueue = queue(QStringLiteral("paused"));
    // Queue status 0 is suspended. Its job is as overdue as the others and must still be left out.
    handler().updateQueueStatus(conn(), suspendedQueue, 0);
    scheduledJob(suspendedQueue, 3, due);
    QList<JqJob> jobs;
    EXPECT_TRUE(handler().getNextScheduledJobs(conn(), jobs, 100));
    QList<qint64> ids;
    for (const JqJob& j : jobs)
        ids << j.id;
    // The oldest due time wins despite its low queue and priority. At equal times the queue with
    // priority 5 goes before the one with 1, and within it job priority 3 before 0.
    EXPECT_EQ(ids, (QList<qint64>{earlier, highQueueHighPriority, highQueueLowPriority, lowQueue}));
    // The returned copy already says pending, while the row is still scheduled: the wait check
    // further down finds the same jobs again.
    EXPECT_EQ(jobs.first().status, JqJob::STATUS_PENDING);
    EXPECT_EQ(jobs.first().nodeId, -1);
    EXPECT_TRUE(jobs.first().schedule.isEmpty());

    // Top priority: stored priority ascending; the Qt form only types 2, 3, 4.
    const qint64 q = queue(QStringLiteral("pick"));
    const qint64 p1 = job(0, 0, 0, 1, q), p3 = job(0, 0, 4, 3, q), p2 = job(0, 0, 3, 2, q);
    job(0, 0, 1, 3, q);
    jobs.clear();
    // Four jobs are pending and the limit is 3, so p1, with the lowest priority, drops out.
    EXPECT_EQ(handler().getTopPriorityJobs(conn(), q, jobs, 3), 3);
    // Two jobs share priority 3 and may come in either order, so the priority is checked here and
    // not an id.
    EXPECT_EQ(jobs.at(1).priority, JqJob::PRIORITY_URGENT);
    EXPECT_EQ(jobs.at(2).id, p2);
    jobs.clear();
    // p1 has type 0 and the unnamed job type 1, which leaves p3 of type 4 and p2 of type 3.
    EXPECT_EQ(handler().getTopPriorityJobsQt(conn(), q, jobs, 10), 2);
    EXPECT_EQ(jobs.at(0).id, p3);
    EXPECT_EQ(jobs.at(1).id, p2);
    EXPECT_NE(jobs.at(0).id, p1);

    // Starved: waited longer than the queue's maximum (10 minutes), from the schedule time when set.
    const qint64 sq = queue(QStringLiteral("starving"), 2, 10);
    const qint64 fresh = job(0, 0, 0, 1, sq), old = job(0, 0, 4, 1, sq), rescheduled = job(0, 0, 0, 3, sq);
    // 590 and 610 seconds lie on either side of the limit of 10 minutes, which is 600 seconds.
    exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '%1' WHERE id = %2").arg(at(-590)).arg(fresh));
    exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '%1' WHERE id = %2").arg(at(-610)).arg(old));
    // Created two hours ago but scheduled twenty minutes ago. Both lie beyond the limit, so the
    // job is starved whichever time counts.
    exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '%1', schedule_time = '%2' WHERE id = %3").arg(at(-7200), at(-1200)).arg(rescheduled));
    jobs.clear();
    EXPECT_EQ(handler().getStarvedJobs(conn(), sq, jobs, 10), 2);
    EXPECT_EQ(jobs.at(0).id, rescheduled);
    EXPECT_EQ(jobs.at(1).id, old);
    jobs.clear();
    // The rescheduled job has type 0, so the Qt form leaves it out.
    EXPECT_EQ(handler().getStarvedJobsQt(conn(), sq, jobs, 10), 1);
    EXPECT_EQ(jobs.at(0).id, old);

    // The wait until the next scheduled job, on the database's clock.
    const QMap<qint64, JqQueueInfo> none;
    // 60 seconds is the answer when there is nothing to wait for, be it no queues at all or,
    // below, queues without scheduled jobs.
    EXPECT_EQ(handler().getNextScheuleJobWait(conn(), none), 60);
    QMap<qint64, JqQueueInfo> queues = handler().getQueues(conn());
    queues.remove(high);
    queues.remove(low);
    queues.remove(suspendedQueue);
    EXPECT_EQ(handler().getNextScheuleJobWait(conn(), queues), 60);
    queues = handler().getQueues(conn());
    queues.remove(low);
    queues.remove(suspendedQueue);
    // Later by as much as the steps since took (a loaded machine).
    const qint64 wait = handler().getNextScheuleJobWait(conn(), queues);
    // A negative wait means overdue. With low left out, its job from 600 seconds ago does not
    // count, and the earliest is 120 seconds late. The lower bound is widened by the time the test
    // itself has taken.
    EXPECT_LE(wait, -119);
    EXPECT_GE(wait, -121 - sinceDue.elapsed() / 1000);

    // Aborted command-line jobs among a set.
    const qint64 abortedHttp = job(16, 0, 0), abortedCli = job(16, 0, 3), runningCli = job(2, 0, 2);
    // The job must be both aborted and of a command-line type: the aborted one of type 0 and the
    // running one of type 2 fail one condition each.
    EXPECT_EQ(handler().getAbortedJobsFromList(conn(), {abortedHttp, abortedCli, runningCli}), (QSet<qint64>{abortedCli}));
    EXPECT_TRUE(handler().getAbortedJobsFromList(conn(), {}).isEmpty());

    // Running jobs per queue, and of them on the given node.
    const qint64 rq = queue(QStringLiteral("running"));
    const qint64 r1 = job(2, 0, 0, 1, rq);
    job(2, 0, 0, 1, rq);
    job(2, 0, 0, 1, rq);
    // Two of the three running jobs go to node 2 and r1 stays off it, so the total and the node's
    // share differ and cannot be mixed up.
    exec(QStringLiteral("UPDATE jobqueue_job SET node_id = 2 WHERE queue_id = %1 AND id != %2").arg(rq).arg(r1));
    const auto counts = handler().getRunningJobsCount(conn(), 2);
    EXPECT_EQ(counts.value(rq), (QPair<quint64, quint64>(3, 2)));
    // A queue without running jobs has no entry, so a caller must treat a missing key as zero.
    EXPECT_FALSE(counts.contains(q));
}

TEST_F(JqDBHandlerTest, SchedulingRules)
{
    const qint64 rule = handler().createSchedule(conn(), 0, "/cron.php", "v", 3, "cron", false, 10, "*/5 * * * *", "", 1, 0, QString());
    const qint64 waiting = handler().createJob(conn(), 0, "/cron.php", "v", 3, 9, "cron", 0, false, 10, "", rule, QDateTime::currentDateTime().addSecs(3600), 1, 0, QString(), QDateTime());
    const qint64 ran = handler().createJob(conn(), 0, "/cron.php", "v", 3, 4, "cron", 0, false, 10, "", rule, QDateTime(), 1, 0, QString(), QDateTime());
    // Gives the rule a finished run. The other job is still waiting, so a last run can only come
    // from this one.
    handler().completeJob(conn(), ran, 4, "", "");

    JqRule read;
    handler().getSchedulingRule(conn(), rule, read);
    EXPECT_EQ(read.priority, 3);
    // Rules reverse the priority just like jobs: 3 is stored as 0 and read back as 3.
    EXPECT_EQ(value(QStringLiteral("SELECT priority FROM jobqueue_schedule WHERE id = %1").arg(rule)), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT options FROM jobqueue_schedule WHERE id = %1").arg(rule)), QStringLiteral("{}"));
    EXPECT_EQ(read.queueName, QByteArray("default"));
    EXPECT_EQ(read.validateSsl, 0);
    EXPECT_TRUE(read.nextRun.isValid());
    EXPECT_TRUE(read.lastRun.isValid());

    // Suspend twice, resume twice.
    EXPECT_TRUE(handler().suspendSchedulingRule(conn(), rule));
    // False means that nothing changed because the rule was suspended already; resuming below
    // follows the same pattern.
    EXPECT_FALSE(handler().suspendSchedulingRule(conn(), rule));
    EXPECT_TRUE(handler().resumeSchedulingRule(conn(), rule));
    EXPECT_FALSE(handler().resumeSchedulingRule(conn(), rule));

    // Update: nothing given changes nothing; empty script kept, empty vars written; quotes are data.
    EXPECT_FALSE(handler().updateSchedulingRule(conn(), rule, QByteArray(), QByteArray(), QByteArray(), QByteArray(), QString(), 0, -1));
    // Null leaves a field alone, while an empty value is a real one except for the script, which a
    // rule cannot do without. The last argument is the priority: -1 keeps it, 0 is stored as 3.
    EXPECT_TRUE(handler().updateSchedulingRule(conn(), rule, QByteArray(""), QByteArray(""), QByteArray("it's"), QByteArray(), QString(), 0, 0));
    EXPECT_EQ(rows(QStringLiteral("SELECT script, vars, name, priority FROM jobqueue_schedule WHERE id = %1").arg(rule)).value(0),
              TestSqlScript::row({"/cron.php", "", "it's", "3"}));
    EXPECT_FALSE(handler().updateSchedulingRule(conn(), 999999, "/x", QByteArray(), QByteArray(), QByteArray(), QString(), 0, -1));

    // Run now makes the waiting job due; without waiting jobs it still answers true.
    EXPECT_TRUE(handler().runNowSchedulingRule(conn(), rule));
    QList<JqJob> due;
    // The job was an hour away and is now among the due ones, so running a rule now means moving
    // its waiting job's schedule time.
    handler().getNextScheduledJobs(conn(), due, 10);
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due.first().id, waiting);
    EXPECT_EQ(due.first().schedule, QByteArray("*/5 * * * *"));

    // List: deleted rules are left out; the last run counts removed jobs only in the single read.
    const qint64 other = handler().createSchedule(conn(), 0, "/o.php", "", 1, "other", false, 0, "0 0 * * *", "", 77, 0, QStringLiteral("{\"validate_ssl\":1}"));
    // Removes the rule's only finished run, which sets up the difference between the list and the
    // single read.
    handler().removeJob(conn(), ran);
    QList<JqRule> rules;
    handler().getSchedulingRules(conn(), rules);
    ASSERT_EQ(rules.size(), 2);
    for (const JqRule& r : rules) {
        if (r.id == other) {
            EXPECT_TRUE(r.queueName.isEmpty()); // its queue row is gone
            EXPECT_EQ(r.queueId, 77);
            EXPECT_EQ(r.validateSsl, 1);
            EXPECT_FALSE(r.lastRun.isValid());
        } else {
            // The rule did run, but its run was removed, and the list ignores removed jobs.
            EXPECT_FALSE(r.lastRun.isValid());
        }
    }
    handler().getSchedulingRule(conn(), rule, read);
    // The single read still counts the removed run, so the two calls differ for the same rule.
    EXPECT_TRUE(read.lastRun.isValid());

    // Delete once: status 8, no schedule, waiting jobs removed by the second step.
    EXPECT_TRUE(handler().deleteSchedulingRule(conn(), rule));
    EXPECT_FALSE(handler().deleteSchedulingRule(conn(), rule));
    // Deleting the rule does not touch its jobs. Without this second step the waiting job would
    // stay scheduled for a rule that is gone.
    handler().deleteScheduledJobs(conn(), rule);
    EXPECT_EQ(rows(QStringLiteral("SELECT status, schedule FROM jobqueue_schedule WHERE id = %1").arg(rule)).value(0), TestSqlScript::row({"8", "NULL"}));
    EXPECT_EQ(status(waiting), 8);
    EXPECT_EQ(thrownText([&] { handler().getSchedulingRule(conn(), rule, read); }),
              QStringLiteral("getSchedulingRule: No rule with such id exists: %1").arg(rule));

    // A uniqueness refusal names the rule.
    exec(QStringLiteral("CREATE UNIQUE INDEX UQ_TEST_RULE_NAME ON jobqueue_schedule (name)"));
    // The index makes the database refuse the name, and createSchedule() turns that refusal into a
    // message a user can read.
    EXPECT_EQ(thrownText([] { handler().createSchedule(conn(), 0, "/o.php", "", 1, "other", false, 0, "0 0 * * *", "", 1, 0, QString()); }),
              QStringLiteral("Recurring job \"other\" already exists"));
}

TEST_F(JqDBHandlerTest, QueuesApplicationsAndHeartbeats)
{
    // The quote in the name goes through creation and lookup, and the fractional wait of 0.5 must
    // come back without being rounded to a whole number.
    const qint64 id = queue(QStringLiteral("it's"), 4, 0.5f);
    EXPECT_GT(id, 1);
    EXPECT_EQ(handler().getQueueId(conn(), "it's"), id);
    JqQueueInfo info = handler().getQueues(conn()).value(id);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.queue_priority, 4);
    EXPECT_FLOAT_EQ(info.max_wait_time, 0.5f);
    EXPECT_EQ(info.cli_job_timeout, 100);

    // Deleted, then created again: same row, active, only max_http_jobs new.
    handler().updateQueueStatus(conn(), id, 2);
    info.max_http_jobs = 42;
    info.queue_priority = 1;
    // A name that belongs to a deleted queue, status 2, brings back the old row with its id. Of
    // the given settings only max_http_jobs is taken over: the priority stays 4 although 1 was
    // asked for.
    EXPECT_EQ(handler().createQueue(conn(), info), id);
    const JqQueueInfo revived = handler().getQueues(conn()).value(id);
    EXPECT_EQ(revived.status, 1);
    EXPECT_EQ(revived.max_http_jobs, 42);
    EXPECT_EQ(revived.queue_priority, 4);

    // An unknown name throws instead of returning 0 or some other id that could be stored by
    // mistake.
    EXPECT_EQ(thrownText([] { handler().getQueueId(conn(), "nope"); }), QStringLiteral("Failed to query QUEUE from DB."));

    exec(QStringLiteral("INSERT INTO jobqueue_application (name) VALUES ('shop')"));
    EXPECT_EQ(handler().getApplications(conn()).values(), (QList<QByteArray>{"shop"}));

    if (!isMySql) {
        // Heartbeats need the cluster statements, so the rest of the test applies to MySQL only.
        EXPECT_EQ(thrownText([] { handler().updateNodeStatus(conn(), 4); }), QStringLiteral("No such query: update_node_status"));
        return;
    }
    EXPECT_TRUE(handler().getNodesStatus(conn()).isEmpty());
    handler().updateNodeStatus(conn(), 4);
    // Ages the first heartbeat, so the repeated one for node 4 has to refresh the row and cannot
    // pass on its old time.
    exec(QStringLiteral("UPDATE jobqueue_nodes_status SET last_updated = '2001-01-01 00:00:00'"));
    handler().updateNodeStatus(conn(), 4);
    handler().updateNodeStatus(conn(), 5);
    const QList<JqNodeStatus> nodes = handler().getNodesStatus(conn());
    // Three heartbeats from two nodes give two rows: a repeated one updates its row and adds none.
    ASSERT_EQ(nodes.size(), 2);
    for (const JqNodeStatus& n : nodes)
        EXPECT_LE(qAbs(n.lastUpdate.secsTo(QDateTime::currentDateTime())), 5) << n.nodeId;
    handler().deleteNodeStatus(conn(), 4);
    ASSERT_EQ(handler().getNodesStatus(conn()).size(), 1);
    EXPECT_EQ(handler().getNodesStatus(conn()).first().nodeId, 5);
}
