/*
 * Reads figures about finished jobs out of the job table and keeps them, merged, in three period
 * tables. readAverages turns one SQL aggregate into a list of entries per period, application,
 * queue and job kind; writeInsightsStats takes such a list, cuts it into batches and sends each
 * batch through writeBatch and writeTable inside a single transaction. The remaining methods store
 * and read small marks: the latest update, the first job times and a named lock. Statements differ
 * by driver, so the text is chosen through isMySql wherever the dialects part.
 */
#include "JqInsightsDb.h"

#include "JqDbOperation.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "JqStoreConfig.h"
#include "JqStoreHelpers.h"
#include "JqStoreLog.h"
#include "KException.h"
#include "KMysqlDbLock.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

#include <algorithm>

namespace
{
// Both setPulseLatestUpdate and getPulseLatestUpdate look the mark up under this name, so changing
// it makes an already stored mark unreachable.
const char* const kPulseName = "JOBQUEUE_PULSE_LATEST_UPDATE";
// Runs parallel to kTableFactors: the table at index i holds periods of factor i times the
// entries' own period.
const char* const kTables[] = {"jobqueue_executions_stats_daily", "jobqueue_executions_stats_weekly",
                               "jobqueue_executions_stats_monthly"};
// Multipliers, not seconds. Entries of 60 seconds give table periods of 60, 3600 and 86400
// seconds; entries of 300 seconds would give 300, 18000 and 432000.
const qint64 kTableFactors[] = {1, 60, 1440};
// The widest distance in from_time between the first and the last entry of one batch; it bounds
// how many rows writeTable reads back and holds in memory at once.
const qint64 kBatchSeconds = 3600;

// Any driver other than QMYSQL gets the SQLite form of a statement.
bool isMySql(const QSqlDatabase& db)
{
    return db.driverName() == QLatin1String("QMYSQL");
}

// Runs a prepared statement, turning a failure into a KException.
void execOrThrow(QSqlQuery& query)
{
    if (!query.exec())
        throw KException(query.lastError().text());
}

// Must be called before values are bound, as binding refers to the placeholders of the prepared
// text.
void prepareOrThrow(QSqlQuery& query, const QString& text)
{
    if (!query.prepare(text))
        throw KException(query.lastError().text());
}

// Columns are found by name because the rows come from a "select *"; the column order of the
// tables therefore does not matter, but renaming a column does.
JqInsightsStat fromRecord(const QSqlQuery& query)
{
    const QSqlRecord r = query.record();
    JqInsightsStat s;
    s.entry_type_id = query.value(r.indexOf(QStringLiteral("entry_type_id"))).toInt();
    s.app_id = query.value(r.indexOf(QStringLiteral("app_id"))).toInt();
    s.queue_id = query.value(r.indexOf(QStringLiteral("queue_id"))).toInt();
    s.counter_value = query.value(r.indexOf(QStringLiteral("counter_value"))).toFloat();
    s.from_time = query.value(r.indexOf(QStringLiteral("from_time"))).toLongLong();
    s.until_time = query.value(r.indexOf(QStringLiteral("until_time"))).toLongLong();
    s.samples = query.value(r.indexOf(QStringLiteral("samples"))).toLongLong();
    s.job_type = query.value(r.indexOf(QStringLiteral("job_type"))).toInt();
    return s;
}

// Shared by the insert and the update of writeTable, so a new column has to be added here, in
// fromRecord and in both statements.
void bindAll(QSqlQuery& query, const JqInsightsStat& s)
{
    query.bindValue(QStringLiteral(":entry_type_id"), s.entry_type_id);
    query.bindValue(QStringLiteral(":app_id"), s.app_id);
    query.bindValue(QStringLiteral(":queue_id"), s.queue_id);
    query.bindValue(QStringLiteral(":counter_value"), s.counter_value);
    query.bindValue(QStringLiteral(":from_time"), s.from_time);
    query.bindValue(QStringLiteral(":until_time"), s.until_time);
    query.bindValue(QStringLiteral(":samples"), s.samples);
    query.bindValue(QStringLiteral(":job_type"), s.job_type);
}

// One batch into one period table. False when it failed (logged here).
bool writeTable(QSqlDatabase& db, const QString& table, const QList<JqInsightsStat>& batch, qint64 period)
{
    const KDebug::StreamId log = JqStoreLog::stream;
    // First the batch is folded in memory to one entry per key, then each of these is folded into
    // the row the table already holds. The index maps a key to its position in the merged list.
    QList<JqInsightsStat> merged;
    QHash<QString, int> index;
    for (JqInsightsStat e : batch) {
        // Integer division moves the start down to a period boundary: with a period of 3600, a
        // from_time of 7260 becomes 7200 and until_time becomes 10800. This must precede
        // getUniqueDBKey, which contains from_time; otherwise entries of the same period would
        // keep different keys.
        e.from_time = e.from_time / period * period;
        e.until_time = e.from_time + period;
        const QString key = e.getUniqueDBKey();
        const auto it = index.constFind(key);
        if (it == index.constEnd()) {
            index.insert(key, merged.size());
            merged.append(e);
        } else {
            merged[*it] = JqInsightsStat::merged(merged[*it], e);
        }
    }
    // The sort puts the highest from_time last, which the read below relies on for its upper
    // bound. The positions kept in the index no longer hold after it.
    std::sort(merged.begin(), merged.end());
    // The batch arrives sorted by from_time, so its first entry gives the lowest period start.
    const qint64 lower = batch.first().from_time / period * period;

    // The existing rows of the covered range are read once, up front, so that the write loop can
    // choose between insert and update without a query for each entry.
    QHash<QString, JqInsightsStat> stored;
    try {
        QSqlQuery read(db);
        read.setForwardOnly(true);
        prepareOrThrow(read, QStringLiteral("select * from %1 where from_time >= :from_time and until_time <= "
                                            ":lastUntilTime order by from_time, entry_type_id ASC")
                                 .arg(table));
        read.bindValue(QStringLiteral(":from_time"), lower);
        read.bindValue(QStringLiteral(":lastUntilTime"), merged.last().from_time + period);
        execOrThrow(read);
        while (read.next()) {
            const JqInsightsStat s = fromRecord(read);
            stored.insert(s.getUniqueDBKey(), s);
        }
    } catch (const KException& e) {
        const QString text = QString::fromUtf8(e.what());
        // An error that mentions a duplicate is kept out of the log, but it still fails the write
        // like any other.
        if (!text.contains(QLatin1String("duplicate"), Qt::CaseInsensitive))
            KLOG(log, KDebug::KERROR) << "JqStatsReporter::aggregateStatsForAllTables" << text;
        return false;
    }

    int added = 0;
    int updated = 0;
    try {
        QSqlQuery insert(db);
        prepareOrThrow(insert, QStringLiteral("insert into %1 (entry_type_id, app_id, queue_id, counter_value, "
                                              "from_time, until_time, samples, job_type) VALUES (:entry_type_id, "
                                              ":app_id, :queue_id, :counter_value, :from_time, :until_time, "
                                              ":samples, :job_type)")
                                   .arg(table));
        QSqlQuery update(db);
        prepareOrThrow(update, QStringLiteral("update %1 set counter_value=:counter_value, samples=:samples where "
                                              "entry_type_id = :entry_type_id and app_id = :app_id and queue_id = "
                                              ":queue_id and from_time = :from_time and job_type=:job_type")
                                   .arg(table));
        KLOG(log, KDebug::KDBG2) << "Insights:" << merged.size() << "new entries to be written to" << table;
        for (const JqInsightsStat& e : merged) {
            const QString key = e.getUniqueDBKey();
            const auto held = stored.constFind(key);
            JqInsightsStat result = e;
            if (held == stored.constEnd()) {
                bindAll(insert, result);
                execOrThrow(insert);
                ++added;
            } else {
                // Adds to the stored figure instead of replacing it: a stored count of 5 and a new
                // one of 3 are written as 8. Writing entries again after a committed write would
                // therefore count them twice.
                result = JqInsightsStat::merged(*held, e);
                // The update names no until_time: that binding goes unused.
                bindAll(update, result);
                execOrThrow(update);
                ++updated;
            }
            stored.insert(key, result);
        }
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "aggregateStatsForTable:" << e.what();
        // Zero is logged whatever was executed before the error, because the caller rolls back the
        // whole transaction on a false result.
        KLOG(log, KDebug::KDBG2) << "Insights: written" << 0 << "new entries, and" << 0 << "updated entries";
        return false;
    }
    KLOG(log, KDebug::KDBG2) << "Insights: written" << added << "new entries, and" << updated << "updated entries";
    return true;
}

// Stops at the first table that fails. Tables written before it are undone only by the caller's
// transaction, so this must not run outside one.
bool writeBatch(QSqlDatabase& db, const QList<JqInsightsStat>& batch, qint64 period)
{
    for (int i = 0; i < 3; ++i)
        if (!writeTable(db, QLatin1String(kTables[i]), batch, kTableFactors[i] * period))
            return false;
    return true;
}
} // namespace

// Builds the server description from the job store's configuration at each call, and throws
// KException when there is no configuration. Callers that use a temporary connection name have to
// remove that connection themselves, as setFirstJobTimestamp does.
QSqlDatabase JqInsightsDb::open(KovoDB::DB_NAME id, const QString& connectionName)
{
    JqStoreConfig* config = JqStoreConfig::instance();
    if (!config)
        throw KException("The job store has no configuration");
    KovoServerInfo info(config->installDir(), QString());
    info.setDbType(config->dbType());
    info.setDbHostName(config->dbHostName());
    info.setDbPort(config->dbPort());
    info.setDbUsername(config->dbUser());
    info.setDbPassword(config->dbPassword());
    info.setDbName(config->dbName());
    info.setDbSettingsOrigin(config->dbSettingsOrigin());
    return KovoDB::get(id, connectionName, info);
}

bool JqInsightsDb::writeInsightsStats(QSqlDatabase& db, QList<JqInsightsStat>& stats)
{
    if (stats.isEmpty())
        return true;
    // The period is taken from the first entry alone and applied to the whole list, so the caller
    // must pass entries of one common period.
    const qint64 period = stats.first().until_time - stats.first().from_time;
    // A period below 1 would cause a division by zero in writeTable.
    if (period < 1) {
        KLOG(JqStoreLog::stream, KDebug::KERROR) << "Insights: entries without a period are not written";
        return false;
    }
    KLOG(JqStoreLog::stream, KDebug::KDBG2) << "Insights: Writing" << stats.size()
                                            << "job queue insights entries to the database";
    // Batching compares each entry with the first of its batch, and writeTable takes its lower
    // bound from that first entry; both need ascending from_time.
    std::sort(stats.begin(), stats.end());

    // One transaction for every table and batch: a failure leaves nothing
    // half written, so writing the same entries again adds nothing twice.
    try {
        KDbTransaction transaction(db);
        bool ok = true;
        QList<JqInsightsStat> batch;
        for (const JqInsightsStat& s : stats) {
            // The comparison is strict: with start times 0, 3600 and 3660, the first two share a
            // batch and the third opens the next. A batch may end in the middle of a longer table
            // period; the next batch then reads the row just written, within the same transaction,
            // and merges into it.
            if (!batch.isEmpty() && s.from_time - batch.first().from_time > kBatchSeconds) {
                ok = writeBatch(db, batch, period);
                // Cleared before the result is looked at, so that after a failure the loop leaves
                // nothing for the final write.
                batch.clear();
                if (!ok)
                    break;
            }
            batch.append(s);
        }
        if (ok && !batch.isEmpty())
            ok = writeBatch(db, batch, period);
        // A failed batch is rolled back as the transaction ends.
        if (ok)
            transaction.commit();
        return ok;
    } catch (const KException& e) {
        KLOG(JqStoreLog::stream, KDebug::KERROR) << "aggregateStatsForTable:" << e.what();
        return false;
    }
}

QDateTime JqInsightsDb::getLatestInsightsStatsFromTime(const QSqlDatabase& db)
{
    try {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("select max(from_time) from jobqueue_executions_stats_daily")))
            throw KException(query.lastError().text());
        if (!query.next())
            return QDateTime();
        // max() over an empty table still yields one row, holding NULL, which converts to 0 and so
        // becomes an invalid time.
        const qint64 latest = query.value(0).toLongLong();
        return latest < 1 ? QDateTime() : QDateTime::fromSecsSinceEpoch(latest);
    } catch (const KException& e) {
        KLOG(JqStoreLog::stream, KDebug::KERROR) << "JqDb::getLatestInsightsStatsFromTime" << e.what();
        return QDateTime();
    }
}

bool JqInsightsDb::setPulseLatestUpdate(const QSqlDatabase& db, const QDateTime& time)
{
    QSqlQuery query(db);
    // Either statement creates the mark or overwrites it, so no earlier row is needed. The column
    // names differ as well: property and property_value on MySQL, name and value otherwise;
    // getPulseLatestUpdate has to follow the same split.
    query.prepare(isMySql(db) ? QStringLiteral("insert into schema_properties (property, property_value) VALUES "
                                               "(:name, :value) on duplicate key update property_value=:value")
                              : QStringLiteral("replace into schema_properties (name, value) VALUES (:name, :value)"));
    query.bindValue(QStringLiteral(":name"), QLatin1String(kPulseName));
    query.bindValue(QStringLiteral(":value"), jqFormatDate(time));
    return query.exec();
}

QDateTime JqInsightsDb::getPulseLatestUpdate(const QSqlDatabase& db)
{
    QSqlQuery query(db);
    query.prepare(isMySql(db) ? QStringLiteral("select property_value from schema_properties where property=:name")
                              : QStringLiteral("select value from schema_properties where name=:name"));
    query.bindValue(QStringLiteral(":name"), QLatin1String(kPulseName));
    // A failed query and a mark that was never set give the same invalid time.
    if (!query.exec() || !query.next())
        return QDateTime();
    // Stored as text by jqFormatDate, so the two functions must stay a matching pair.
    return jqParseDate(query.value(0).toString());
}

void JqInsightsDb::acquirePulseLock(QSqlDatabase& db, KMysqlDbLock* lock)
{
    // The name identifies the lock: code that is to exclude the pulse has to ask for exactly this
    // one.
    lock->acquire(db, QStringLiteral("jobqueue_pulse"));
}

bool JqInsightsDb::setFirstJobTimestamp(int appId, const QDateTime& time, bool force)
{
    // Job creation and the statistics thread both record first jobs: one
    // call at a time under the connection's fixed name.
    static QMutex mutex;
    QMutexLocker serial(&mutex);
    const QString name = QStringLiteral("JQ::reportFirstJob");
    bool stored = false;
    {
        try {
            QSqlDatabase db = open(KovoDB::JOBQUEUE_INSIGHTS, name);
            QSqlQuery query(db);
            QString text;
            // Forced, the row is replaced. Otherwise an existing row for the application stays as
            // it is: "id=id" turns the MySQL duplicate case into an update that changes nothing,
            // and "or ignore" skips the insert elsewhere. Either way the statement succeeds, so
            // true does not mean that the given time is now the recorded one.
            if (force)
                text = QStringLiteral("replace into jobqueue_executions_first_jobs (first_time_updated, app_id) VALUES "
                                      "(:first_time_updated, :app_id)");
            else if (isMySql(db))
                text = QStringLiteral("insert into jobqueue_executions_first_jobs (first_time_updated, app_id) VALUES "
                                      "(:first_time_updated, :app_id) on duplicate key update id=id");
            else
                text = QStringLiteral("insert or ignore into jobqueue_executions_first_jobs (first_time_updated, "
                                      "app_id) VALUES (:first_time_updated, :app_id)");
            query.prepare(text);
            query.bindValue(QStringLiteral(":first_time_updated"), quint32(time.toSecsSinceEpoch()));
            query.bindValue(QStringLiteral(":app_id"), appId);
            stored = query.exec();
        } catch (const KException&) {
            // Job creation loses nothing with a first-job time: it is a hint
            // for the insights start.
        }
    }
    // Qt requires that no QSqlDatabase or QSqlQuery on a connection is alive when it is removed.
    // Both live in the block above and are destroyed by now, also when an exception was thrown.
    QSqlDatabase::removeDatabase(name);
    return stored;
}

QMap<int, QDateTime> JqInsightsDb::getFirstJobsTimestamps()
{
    const QString name = QStringLiteral("JQ::getFirstJobTimestamp");
    QMap<int, QDateTime> times;
    {
        try {
            QSqlDatabase db = open(KovoDB::JOBQUEUE_INSIGHTS, name);
            QSqlQuery query(db);
            query.setForwardOnly(true);
            if (query.exec(QStringLiteral("select first_time_updated, app_id from jobqueue_executions_first_jobs")))
                while (query.next()) {
                    const qint64 first = query.value(0).toLongLong();
                    // A stored 0 counts as no time: the application is left out of the map instead
                    // of appearing with 1970.
                    if (first != 0)
                        times.insert(query.value(1).toInt(), QDateTime::fromSecsSinceEpoch(first));
                }
        } catch (const KException&) {
            // What was read stands.
        }
    }
    // Outside the block for the same reason as in setFirstJobTimestamp: the handles must be gone
    // first.
    QSqlDatabase::removeDatabase(name);
    return times;
}

namespace
{
struct OutcomeColumn
{
    const char* alias;
    const char* first;
    const char* second; // null for one placeholder
};

// Each row becomes one SUM column, named by its alias. The order matters to readAverages, which
// pairs the rows by position with outcomeTypes and takes row 0 as the successes; a new row needs
// changes there too, including the array sizes and the bound values.
const OutcomeColumn kOutcomes[] = {
    {"succeeded", ":status_completed", ":status_ok"},
    {"failed_logically", ":status_failed_logically", nullptr},
    {"failed_execution", ":status_failed_execution", ":status_failed_runtime"},
    {"failed_timeout", ":status_failed_timeout", nullptr},
    {"failed_backend_not_responding", ":status_failed_backend_not_responding", nullptr},
    {"failed_bad_url", ":status_failed_bad_url", nullptr},
    {"failed_start", ":status_failed_start", nullptr},
    {"failed_predecessor", ":status_failed_predecessor", nullptr},
    {"failed_aborted", ":status_failed_aborted", nullptr},
};

// The driver-independent part of the statement, built once.
const QString& commonColumns()
{
    static const QString columns = [] {
        // The two HTTP job types collapse into kind 0 and the others into kind 1. Grouping is by
        // the raw type, however, so both HTTP types can yield separate rows with the same key;
        // writeTable merges these.
        QString text = QStringLiteral("(case when (jobqueue_job.type IN (:http_job_type, :https_job_type)) then 0 else 1 "
                                      "end) as job_type");
        for (const OutcomeColumn& c : kOutcomes) {
            const QString test = c.second ? QStringLiteral("jobqueue_job.status in (%1, %2)").arg(QLatin1String(c.first), QLatin1String(c.second))
                                          : QStringLiteral("jobqueue_job.status = %1").arg(QLatin1String(c.first));
            text += QStringLiteral(", SUM(case when (%1) then 1 else 0 end) as %2").arg(test, QLatin1String(c.alias));
        }
        return text;
    }();
    return columns;
}

const QString& joinAndWhere()
{
    // The left join keeps jobs without a row in the temporary table, whose min_creation_time is
    // then NULL. Jobs with a row pass only if no retry is pending. The range is half open, so
    // adjoining calls do not count a job ending exactly on the border twice.
    static const QString text =
        QStringLiteral("left join jq_retries_stats on (jobqueue_job.id = jq_retries_stats.job_id) "
                       "where jobqueue_job.status in (%1) and jobqueue_job.end_time >= :minimal_from_time and "
                       "jobqueue_job.end_time < :until_time and (jq_retries_stats.min_creation_time IS NULL OR "
                       "jq_retries_stats.has_pending_retries=0) ")
            .arg((jqCompletedStatusList() + jqFailedStatusList()).join(QLatin1Char(',')));
    return text;
}

QString averagesStatement(bool mysql)
{
    // Waiting is counted from the scheduled time if there is one, otherwise from creation: a job
    // created at 100, scheduled for 160 and started at 165 waited 5 seconds, not 65.
    QString waitStart, avgWait, avgRun, group;
    if (mysql) {
        waitStart = QStringLiteral("(case when(UNIX_TIMESTAMP(jobqueue_job.schedule_time) > 0) then "
                                   "jobqueue_job.schedule_time else jobqueue_job.creation_time end)");
        avgWait = QStringLiteral("AVG(TIMESTAMPDIFF(SECOND, %1, jobqueue_job.start_time)) as avg_wait_time").arg(waitStart);
        avgRun = QStringLiteral("AVG(TIMESTAMPDIFF(SECOND, jobqueue_job.start_time ,jobqueue_job.end_time)) as avg_run_time");
        group = QStringLiteral("group by type, (UNIX_TIMESTAMP(jobqueue_job.end_time) / :daily_interval), "
                               "application_id, queue_id");
    } else {
        // The "%s" of strftime passes through arg() unchanged, since only a percent sign followed
        // by a digit is a place marker there.
        waitStart = QStringLiteral("(case when(strftime('%s', jobqueue_job.schedule_time) IS NOT NULL) then "
                                   "jobqueue_job.schedule_time else jobqueue_job.creation_time end)");
        avgWait = QStringLiteral("AVG(strftime('%s', jobqueue_job.start_time) - strftime('%s', %1)) as avg_wait_time")
                      .arg(waitStart);
        avgRun = QStringLiteral("AVG(strftime('%s', jobqueue_job.end_time) - strftime('%s', jobqueue_job.start_time)) "
                                "as avg_run_time");
        group = QStringLiteral("group by type, (strftime('%s', jobqueue_job.end_time) / :daily_interval), "
                               "application_id, queue_id");
    }
    return QStringLiteral("select queue_id, application_id, %1, %2, %3, COUNT(*) as total_count, "
                          "MIN(jobqueue_job.end_time) as final_end_time from jobqueue_job %4 %5 ")
        .arg(commonColumns(), avgWait, avgRun, joinAndWhere(), group);
}

// The type of a timestamp column depends on the driver: it can arrive as a date value or as text,
// and text needs the job store's own parser.
QDateTime dateOf(const QVariant& value)
{
    if (value.type() == QVariant::DateTime)
        return value.toDateTime();
    return jqParseDateFromDb(value.toString());
}

// The shortest general form of a figure, for the log.
QString figure(double value)
{
    // The default precision is six significant digits, so 12.5 stays "12.5" while 1234567 is
    // logged as "1.23457e+06".
    return QString::number(value, 'g');
}

// Collects the retries in a temporary table, runs the aggregate joined to it, and turns each
// result row into twelve entries. A temporary table is visible only to the connection that created
// it, so all statements must use this same db.
QList<JqInsightsStat> readAverages(const QSqlDatabase& db, const QDateTime& from, const QDateTime& until,
                                   int interval, bool* complete)
{
    const KDebug::StreamId log = JqStoreLog::stream;
    const QString temp = QStringLiteral("jq_retries_stats");
    // Only the temporary table of this connection is dropped, never a table
    // of the schema by that name: the job queue's own database user of a
    // cluster may create temporary tables but drop no table, and a refused
    // drop is counted among the server's access-denied errors.
    const QString dropTemp = isMySql(db) ? QStringLiteral("drop temporary table %1 %2")
                                         : QStringLiteral("drop table %1 temp.%2");
    QList<JqInsightsStat> entries;
    {
        QSqlQuery drop(db);
        drop.exec(dropTemp.arg(QStringLiteral("if exists"), temp)); // left by a call that failed
    }
    try {
        QSqlQuery retries(db);
        if (!retries.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 (job_id INTEGER PRIMARY KEY, min_creation_time "
                                         "timestamp null, max_start_time timestamp null, max_end_time timestamp null, "
                                         "has_pending_retries INTEGER)")
                              .arg(temp)))
            throw KException(retries.lastError().text());
        // One row per job, with has_pending_retries at 1 as soon as a single retry has no
        // end_time. A job with one ended and one open retry is thus marked pending, and
        // joinAndWhere leaves it out.
        prepareOrThrow(retries, QStringLiteral("INSERT INTO %1 select jobqueue_job_retries.job_id, MIN(creation_time), "
                                               "MAX(start_time), MAX(end_time), MAX(case when end_time IS NULL then 1 "
                                               "else 0 end) from jobqueue_job_retries where end_time >= :end_time or "
                                               "end_time IS NULL group by jobqueue_job_retries.job_id")
                                    .arg(temp));
        retries.bindValue(QStringLiteral(":end_time"), jqFormatDate(from));
        execOrThrow(retries);

        QSqlQuery query(db);
        query.setForwardOnly(true);
        prepareOrThrow(query, averagesStatement(isMySql(db)));
        // Together with the three bindValue calls below, this must cover every placeholder of
        // averagesStatement.
        const struct
        {
            const char* name;
            int value;
        } binds[] = {{":http_job_type", 1},
                     {":https_job_type", 4},
                     {":status_completed", 3},
                     {":status_ok", 4},
                     {":status_failed_logically", 6},
                     {":status_failed_execution", 5},
                     {":status_failed_timeout", 7},
                     {":status_failed_backend_not_responding", 11},
                     {":status_failed_bad_url", 12},
                     {":status_failed_runtime", 13},
                     {":status_failed_start", 14},
                     {":status_failed_predecessor", 15},
                     {":status_failed_aborted", 16}};
        for (const auto& b : binds)
            query.bindValue(QLatin1String(b.name), b.value);
        query.bindValue(QStringLiteral(":minimal_from_time"), jqFormatDate(from));
        query.bindValue(QStringLiteral(":until_time"), jqFormatDate(until));
        query.bindValue(QStringLiteral(":daily_interval"), interval);
        QElapsedTimer timer;
        timer.start();
        execOrThrow(query);
        KLOG(log, KDebug::KDBG2) << "Insights: getInsightAveragesStats took" << timer.elapsed() << "msecs";

        const QSqlRecord record = query.record();
        const int endColumn = record.indexOf(QStringLiteral("final_end_time"));
        const int kindColumn = record.indexOf(QStringLiteral("job_type"));
        const int totalColumn = record.indexOf(QStringLiteral("total_count"));
        int outcomeColumns[9];
        for (int i = 0; i < 9; ++i)
            outcomeColumns[i] = record.indexOf(QLatin1String(kOutcomes[i].alias));
        const int waitColumn = record.indexOf(QStringLiteral("avg_wait_time"));
        const int runColumn = record.indexOf(QStringLiteral("avg_run_time"));
        // Entry types by position in kOutcomes; the last one is 14 because 9, 10 and 11 are used
        // below for the two averages and the total.
        const int outcomeTypes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 14};
        while (query.next()) {
            JqInsightsStat base;
            const qint64 t = dateOf(query.value(endColumn)).toSecsSinceEpoch();
            // Rounds down to the interval: an end time of 7290 with an interval of 60 gives the
            // period 7260 to 7320.
            base.from_time = t / interval * interval;
            base.until_time = base.from_time + interval;
            base.queue_id = query.value(0).toInt();
            base.app_id = query.value(1).toInt();
            base.job_type = query.value(kindColumn).toInt();
            const qint64 total = query.value(totalColumn).toLongLong();
            const auto add = [&](int type, double value, qint64 samples) {
                JqInsightsStat e = base;
                e.entry_type_id = type;
                e.counter_value = float(value);
                e.samples = samples;
                entries.append(e);
            };
            // Counts carry 0 samples, which makes JqInsightsStat::merged add them up. The averages
            // below carry the number of jobs, so that they are weighted instead.
            add(11, double(total), 0);
            for (int i = 0; i < 9; ++i)
                add(outcomeTypes[i], query.value(outcomeColumns[i]).toDouble(), 0);
            // A negative average, possible when a job started before its scheduled time, is raised
            // to 0. A NULL average also reads as 0.
            const double wait = std::max(0.0, query.value(waitColumn).toDouble());
            const double run = std::max(0.0, query.value(runColumn).toDouble());
            add(9, wait, total);
            add(10, run, total);
            const double succeeded = query.value(outcomeColumns[0]).toDouble();
            KLOG(log, KDebug::KDBG2) << QStringLiteral("Insights: [%1]").arg(jqFormatDate(QDateTime::fromSecsSinceEpoch(base.from_time)))
                                            + QStringLiteral(" [T:%1]").arg(figure(double(total)))
                                            + QStringLiteral(" [S:%1 F:%2]").arg(figure(succeeded), figure(double(total) - succeeded))
                                            + QStringLiteral(" [avgW:%1]").arg(figure(wait))
                                            + QStringLiteral(" [avgR:%1]").arg(figure(run));
        }
        QSqlQuery drop(db);
        // Without "if exists", so a failure here throws: the entries are still returned, but
        // marked incomplete.
        if (!drop.exec(dropTemp.arg(QString(), temp)))
            throw KException(drop.lastError().text());
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << e.what();
        if (complete)
            *complete = false;
    }
    return entries;
}
} // namespace

QList<JqInsightsStat> JqInsightsDb::getInsightAveragesStats(const QDateTime& from, const QDateTime& until, int interval,
                                                            bool* complete)
{
    if (complete)
        *complete = true;
    // The interval is a divisor in the statement and in the rounding of the period start, so zero
    // must not get through.
    if (interval < 1) {
        if (complete)
            *complete = false;
        return QList<JqInsightsStat>();
    }
    // The flag was set to true beforehand; readAverages only ever changes it to false.
    return jqRead([&](JqDBHandler&, KDbConnectionPtr conn) {
        return readAverages(conn->getDatabase(), from, until, interval, complete);
    });
}
