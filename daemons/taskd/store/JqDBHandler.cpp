/*
 * Sets up the job database connection and runs the statements that read jobs, queues,
 * applications, heartbeats and statistics, plus the queue and heartbeat writes. A call gets a
 * catalogued statement by name or prepares its own text, binds values, executes, and turns rows
 * into objects by column position. Many methods run inside keepError, which stores the exception
 * text in _lastError and throws again; a few, such as getTime and getSchemaVersion, swallow the
 * error and leave just the text. The single instance shares _lastError, the node id, the clock
 * offset and the cached time text without a lock of its own, so callers must serialise calls.
 * Until refreshTimeOffsetFromDb has succeeded once, the time getters give the local clock.
 */
#include "JqDBHandler.h"

#include "JqDbInitData.h"
#include "JqDbValues.h"
#include "JqStoreHelpers.h"
#include "JqStoreLog.h"
#include "JqWalSync.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>

namespace
{
using jqdb::bytes;
using jqdb::dateTime;
using jqdb::local8;

// Kept as a plain int so that it can be bound as a statement value and written into SQL text with
// arg().
const int kRemoved = JqJob::STATUS_REMOVED;

// NULL progress becomes -1, which keeps "nothing reported" apart from a real 0. Readers whose
// statement has no progress column pass the same -1 to JqJob::init.
int progressOf(const QVariant& v)
{
    return v.isNull() ? -1 : v.toInt();
}

/// Bits 0 to `last` of the mask, ascending, through `map`.
template <typename Map>
QString maskList(uint mask, int last, Map map)
{
    // With mask 5 and last 4, bits 0 and 2 are set, so an identity map gives "0,2". A mask without
    // a bit in range gives an empty string, which would make "IN ()"; getJobsList therefore skips
    // the call for a zero mask.
    QStringList items;
    for (int bit = 0; bit <= last; ++bit)
        if (mask & (1u << bit))
            items << QString::number(map(bit));
    return items.join(QLatin1Char(','));
}

/// A client pattern for LIKE with "!" as escape character: its own "%", "_"
/// and "!" match only themselves; `star` turns "*" into the wildcard.
QString likePattern(const QString& text, bool star)
{
    // With `star` set, "50%_a*" becomes "50!%!_a%": the client's own "%" and "_" are escaped and
    // the star turns into the wildcard. The result works only in a LIKE that declares ESCAPE '!'.
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('!'))
            escaped += QLatin1Char('!');
        // The escape character has already been added when `c` needs one, so this appends the
        // character itself. A star is not in the escaped set, which is why its replacement "%"
        // stays a live wildcard.
        escaped += (star && c == QLatin1Char('*')) ? QLatin1Char('%') : c;
    }
    return escaped;
}

// Maps the client's sort key to a fixed column name. Column names cannot be bound as values, so
// returning literals from a closed list keeps client input out of ORDER BY; an unknown key sorts
// by job id. The names rely on the joins made in getJobsList, for example jobqueue_application for
// the application name.
const char* sortColumn(int sortBy)
{
    switch (sortBy) {
    case JqJob::SORT_BY_TYPE: return "jobqueue_job.type";
    case JqJob::SORT_BY_SCRIPT: return "jobqueue_job.script";
    case JqJob::SORT_BY_APPLICATION: return "jobqueue_application.name";
    case JqJob::SORT_BY_NAME: return "jobqueue_job.name";
    case JqJob::SORT_BY_PRIORITY: return "jobqueue_job.priority";
    case JqJob::SORT_BY_STATUS: return "jobqueue_job.status";
    case JqJob::SORT_BY_PREDECESSOR: return "jobqueue_job.predecessor";
    case JqJob::SORT_BY_PERSISTENT: return "jobqueue_job.persistent";
    case JqJob::SORT_BY_SCHEDULE_TIME: return "jobqueue_job.schedule_time";
    case JqJob::SORT_BY_START_TIME: return "jobqueue_job.start_time";
    case JqJob::SORT_BY_END_TIME: return "jobqueue_job.end_time";
    default: return "jobqueue_job.id";
    }
}
} // namespace

JqDBHandler* JqDBHandler::_instance = nullptr;

JqDBHandler* JqDBHandler::instance()
{
    // Created during the facade's start-up, before other threads use the store.
    if (!_instance)
        _instance = new JqDBHandler;
    return _instance;
}

// Gives a statement of the catalogue by name. The null check comes first because the connection is
// dereferenced right after; the exception reaches callers as an ordinary KException, so keepError
// can record it.
KSafeSqlQuery JqDBHandler::getQuery(KDbConnectionPtr conn, const QString& name)
{
    if (!conn)
        throw KException("The job database is not connected");
    return conn->createQuery(name);
}

KSafeSqlQuery JqDBHandler::keptQuery(KDbConnectionPtr conn, const QString& name)
{
    if (!conn)
        throw KException("The job database is not connected");
    return conn->preparedQuery(name);
}

// Like keptQuery, but keyed by the statement text instead of a catalogue name. A caller that reads
// rows through it has to call finish() when done, as getRunningJobsCount does.
KSafeSqlQuery JqDBHandler::keptRawQuery(KDbConnectionPtr conn, const QString& text)
{
    if (!conn)
        throw KException("The job database is not connected");
    return conn->preparedStatement(text);
}

// Prepares text built in this class; the caller binds and executes it. With forwardOnly set, rows
// can be walked just once with next(), which is how the readers here use them.
KSafeSqlQuery JqDBHandler::rawQuery(KDbConnectionPtr conn, const QString& text, bool forwardOnly)
{
    if (!conn)
        throw KException("The job database is not connected");
    KSafeSqlQuery query(conn->getDatabase(), forwardOnly);
    query.prepare(text);
    return query;
}

// Renders a text as an SQL literal through the connection's driver, so the quoting follows that
// database. With Qt's default formatting "it's" becomes 'it''s', and with stripQuotes it''s, which
// is valid only between quotes the caller adds. A null text gives the word NULL without quotes.
// Failure does not throw: the result is a null QString and the reason is in _lastError.
QString JqDBHandler::sqlSafeString(KDbConnectionPtr conn, const QString& text, bool stripQuotes)
{
    try {
        if (!conn || !conn->getDatabase().driver())
            throw KException("The job database is not connected");
        QSqlField field(QStringLiteral("dummyField"), QVariant::String);
        // A null QString has to become a null variant of string type; the driver then writes NULL
        // rather than an empty quoted literal.
        field.setValue(text.isNull() ? QVariant(QVariant::String) : QVariant(text));
        QString literal = conn->getDatabase().driver()->formatValue(field, false);
        if (stripQuotes) {
            // Each end is checked separately because the literal of a null text has no quotes to
            // strip.
            if (literal.startsWith(QLatin1Char('\'')))
                literal.remove(0, 1);
            if (literal.endsWith(QLatin1Char('\'')))
                literal.chop(1);
        }
        return literal;
    } catch (KException& e) {
        _lastError = QStringLiteral("Unable to sql safe string ") + text + QStringLiteral(". ") + QString::fromLatin1(e.what());
        return QString();
    }
}

// Reads the database server's clock into `time`. On an error or an empty result `time` keeps its
// previous value and nothing is thrown, so callers should pass an invalid QDateTime and test it
// afterwards.
void JqDBHandler::getTime(KDbConnectionPtr conn, QDateTime& time)
{
    try {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_time"));
        query.exec();
        if (query.next())
            time = dateTime(query.value(0));
    } catch (KException& e) {
        _lastError = QString::fromLatin1(e.what());
    }
}

void JqDBHandler::refreshTimeOffsetFromDb(KDbConnectionPtr conn)
{
    // Starts out invalid on purpose: getTime leaves it alone on failure, and the isValid() test
    // below is the sole sign of that.
    QDateTime dbTime;
    getTime(conn, dbTime);
    if (!dbTime.isValid()) {
        // Without the server's time there is nothing to align to: keep the
        // last offset rather than a meaningless one.
        kDebugWarning(JqStoreLog::stream) << "Cannot read the database time:" << _lastError;
        return;
    }
    // Local clock minus server clock, in whole seconds. If the local clock shows 1000 and the
    // server 990, the offset is 10, and the time getters subtract it to get back to 990. A server
    // that runs ahead gives a negative offset.
    _timeOffset = int(QDateTime::currentSecsSinceEpoch() - dbTime.toSecsSinceEpoch());
    kDebug1(JqStoreLog::stream) << "Time offset from database server:" << _timeOffset << "seconds";
}

// Gives the local time shifted onto the server's clock. The result is as good as the last
// successful refreshTimeOffsetFromDb; before that the offset is 0 and this is plain local time.
QDateTime JqDBHandler::getCurrentDbTime() const
{
    // Local-time arithmetic goes through mktime, which reads the zone file
    // each time: skip it when there is no offset to add.
    if (_timeOffset == 0)
        return QDateTime::currentDateTime();
    return QDateTime::currentDateTime().addSecs(-qint64(_timeOffset));
}

// Gives the current server time as text, formatted again only when the second changes. The cache
// is written from a const method through mutable members, so two threads must not call it at once.
QString JqDBHandler::nowText() const
{
    // Every conversion to local time makes the C library look at the zone
    // file again; the text changes once a second, so convert once a second.
    const qint64 second = QDateTime::currentSecsSinceEpoch() - qint64(_timeOffset);
    // The compared second already includes the offset, so a refreshed offset that moves the clock
    // also invalidates the cached text. The initial -1 forces the first conversion.
    if (second != _nowSecond) {
        _nowText = jqFormatDate(QDateTime::fromSecsSinceEpoch(second));
        _nowSecond = second;
    }
    return _nowText;
}

// Returns a null string both when the statement fails and when it yields no row; in the first case
// _lastError holds the reason.
QString JqDBHandler::getSchemaVersion(KDbConnectionPtr conn)
{
    try {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_schema_version"));
        query.exec();
        if (query.next())
            return query.value(0).toString();
    } catch (KException& e) {
        _lastError = QString::fromLatin1(e.what());
    }
    return QString();
}

// Stores the node id and, for SQLite, tunes the connection and optionally runs the schema script.
// Other databases and a null connection return true right after the node id is set, so true does
// not prove that a connection exists. A schema failure comes back as false with the text in
// _lastError, not as an exception.
bool JqDBHandler::init(KDbConnectionPtr conn, int nodeId, const JqDbInitData& data, bool runSchema)
{
    _nodeId = nodeId;
    if (!conn || !conn->isSQlite())
        return true;
    try {
        QSqlDatabase db = conn->getDatabase();
        QSqlQuery(db).exec(QStringLiteral("pragma synchronous = off;"));
        QSqlQuery(db).exec(QStringLiteral("pragma cache_size = %1;").arg(data.cacheSize));
        QSqlQuery(db).exec(QStringLiteral("pragma temp_store = memory;"));
        // A job's creation writes its row's page and a page of each index and
        // counter to the log, and its client waits for their sync: with pages
        // a quarter of the default size the sync is about a third quicker.
        // Only a file not yet written takes it; an existing one keeps its own.
        QSqlQuery(db).exec(QStringLiteral("pragma page_size = 1024;"));
        // A rollback journal creates and deletes a file at every commit and
        // lets any reader (the GUI, a status query) hold up the daemon's
        // writes; write-ahead logging does neither. A configured mode wins.
        if (data.journalMode.trimmed().isEmpty())
            QSqlQuery(db).exec(QStringLiteral("pragma journal_mode = wal;"));
        // Installed after the journal mode has been chosen and before the schema script makes its
        // first writes.
        JqWalSync::install(db);
        kDebug1(JqStoreLog::stream) << "initializing DB schema";
        if (runSchema) {
            initSchema(conn, data.schemaScript);
            kDebug1(JqStoreLog::stream) << "DB Schema INIT OK";
        }
        return true;
    } catch (KException& e) {
        _lastError = QString::fromLatin1(e.what());
        return false;
    }
}

// Runs the script piece by piece, since a QSqlQuery on SQLite executes one statement at a time. It
// opens no transaction: when a piece fails with an error that is not tolerated, the exception ends
// the loop and the pieces before it stay applied unless the caller rolls back.
void JqDBHandler::initSchema(KDbConnectionPtr conn, const QString& script)
{
    QSqlDatabase db = conn->getDatabase();
    // The split is purely textual, so a semicolon inside a string literal, a comment or a trigger
    // body would cut a statement in two. Scripts must use it as a separator only.
    const QStringList pieces = script.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        if (piece.trimmed().isEmpty())
            continue;
        QSqlQuery query(db);
        if (query.exec(piece))
            continue;
        // Set before the error is judged, so a tolerated duplicate leaves its text behind. After a
        // successful start lastError() may therefore be non-empty; success is told by init's
        // return value.
        _lastError = query.lastError().text();
        // Rows and indexes that exist already: the script runs at every start.
        if (_lastError.contains(QLatin1String("unique"), Qt::CaseInsensitive))
            continue;
        throw KException(
            QStringLiteral("Unable to init DB schema: %1. %2").arg(KSafeSqlQuery::forMessage(piece), _lastError));
    }
}

// Takes a named server-wide lock with GET_LOCK, waiting up to 60 seconds. The function answers 1
// when the lock is gained, 0 on timeout and NULL on an error, so anything but "1" gives false; a
// failing statement throws. The database name is part of the lock name, so stores in different
// databases of one server do not block one another.
bool JqDBHandler::acquireJobsLock(KDbConnectionPtr conn)
{
    kDebug2(JqStoreLog::stream) << "Locking jobs execution list";
    return keepError([&] {
        KSafeSqlQuery query = rawQuery(
            conn, QStringLiteral("SELECT GET_LOCK('%1.jobqueue.job',60)").arg(conn->getDatabase().databaseName()));
        query.exec();
        return query.next() && query.value(0).toString() == QLatin1String("1");
    });
}

// Gives back the lock of acquireJobsLock. It must run on the same connection, because the server
// ties the lock to the session, and must build the same name. RELEASE_LOCK answers 1 only if this
// session held the lock; another answer throws.
void JqDBHandler::releaseJobsLock(KDbConnectionPtr conn)
{
    kDebug2(JqStoreLog::stream) << "Unlocking jobs execution list";
    keepError([&] {
        KSafeSqlQuery query = rawQuery(
            conn, QStringLiteral("SELECT RELEASE_LOCK('%1.jobqueue.job')").arg(conn->getDatabase().databaseName()));
        query.exec();
        if (!query.next() || query.value(0).toString() != QLatin1String("1"))
            throw KException(QStringLiteral("Unable to unlock jobs execution list. ") + query.lastError().text());
    });
}

// Reads a queue by position, so the column order of the statement behind the query is a contract:
// a column inserted in the middle shifts the fields after it. The query must already stand on a
// row.
JqQueueInfo JqDBHandler::queueInfoFromQuery(const KSafeSqlQuery& query)
{
    JqQueueInfo info;
    info.id = query.value(0).toLongLong();
    info.name = query.value(1).toString();
    info.status = query.value(2).toInt();
    info.queue_priority = query.value(3).toInt();
    info.max_http_jobs = query.value(4).toInt();
    info.max_wait_time = query.value(5).toFloat();
    info.http_connection_timeout = query.value(6).toInt();
    info.http_job_timeout = query.value(7).toInt();
    info.http_job_retry_count = query.value(8).toInt();
    info.http_job_retry_timeout = query.value(9).toInt();
    info.cli_job_timeout = query.value(10).toInt();
    return info;
}

// Fills a job from a row of a narrower statement than getJob uses. Output, error, start and end
// time, the rule's schedule text and the progress message are left empty and progress is -1, so a
// job read this way must not be taken as having no output or no start time.
void JqDBHandler::initJobFromQuery(JqJob& job, const KSafeSqlQuery& query)
{
    // The indexes follow the statement's columns, not the order of init's parameters: status is
    // column 1 and type column 2, while init takes the type first.
    const auto v = [&query](int i) { return query.value(i); };
    job.init(v(0).toLongLong(), v(14).toInt(), JqJob::Type(v(2).toInt()), JqJob::Status(v(1).toInt()),
             JqJob::fromDbPriority(v(3).toInt()), v(4).toLongLong(), bytes(v(5)), bytes(v(6)), bytes(v(7)),
             bytes(v(8)), QByteArray(), QByteArray(), dateTime(v(9)), QDateTime(), QDateTime(), v(10).toLongLong(),
             QByteArray(), dateTime(v(11)), v(12).toBool(), v(13).toLongLong(), v(15).toLongLong(),
             v(16).toLongLong(), bytes(v(17)), v(18).toBool(), v(19).toString(), v(20).toInt(), v(21).toLongLong(),
             -1, QByteArray());
}

// Loads one job with its texts, its rule's schedule and its progress. `job` is written in the last
// step, so when the id is unknown or a statement fails the exception leaves the caller's object as
// it was.
void JqDBHandler::getJob(KDbConnectionPtr conn, qint64 id, JqJob& job)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_job"));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":status"), kRemoved);
        query.exec();
        if (!query.next())
            throw KException(QStringLiteral("getJob: No job with such id exists: %1").arg(id));
        // Zero means that the job belongs to no rule, which saves the second lookup. If the rule's
        // row is gone, the schedule text stays empty and the job still loads.
        const qint64 ruleId = query.value(13).toLongLong();
        QByteArray schedule;
        if (ruleId != 0) {
            KSafeSqlQuery rule = getQuery(conn, QStringLiteral("get_schedule"));
            rule.bindValue(QStringLiteral(":id"), ruleId);
            rule.exec();
            if (rule.next())
                schedule = local8(rule.value(0));
        }
        const auto v = [&query](int i) { return query.value(i); };
        job.init(id, v(18).toInt(), JqJob::Type(v(0).toInt()), JqJob::Status(v(1).toInt()),
                 JqJob::fromDbPriority(v(2).toInt()), v(3).toLongLong(), local8(v(4)), local8(v(5)), local8(v(6)),
                 local8(v(7)), local8(v(8)), local8(v(9)), dateTime(v(10)), dateTime(v(11)), dateTime(v(12)), ruleId,
                 schedule, dateTime(v(14)), v(15).toBool(), v(16).toLongLong(), v(17).toLongLong(), v(19).toLongLong(),
                 bytes(v(20)), v(21).toBool(), v(22).toString(), v(23).toInt(), v(24).toLongLong(), progressOf(v(25)),
                 bytes(v(26)));
    });
}

// Reads just the status, without loading the job's texts. An unknown id throws rather than
// returning a special number, so the result can be used directly as a JqJob::Status value.
int JqDBHandler::getJobStatus(KDbConnectionPtr conn, qint64 id)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_job_status"));
        query.bindValue(QStringLiteral(":id"), id);
        query.bindValue(QStringLiteral(":status"), kRemoved);
        query.exec();
        if (!query.next())
            throw KException(QStringLiteral("getJobStatus: No job with such id exists: %1").arg(id));
        return query.value(0).toInt();
    });
}

// Appends the jobs that name `id` as their predecessor; entries already in `jobs` stay. The rule
// id is passed as 0 and progress as -1 because this statement's rows are not read for them, so
// neither value says anything about the stored job.
void JqDBHandler::getDependentJobs(KDbConnectionPtr conn, qint64 id, QList<JqJob>& jobs)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_dependent_jobs"));
        query.bindValue(QStringLiteral(":predecessor"), id);
        query.bindValue(QStringLiteral(":status"), kRemoved);
        query.exec();
        while (query.next()) {
            const auto v = [&query](int i) { return query.value(i); };
            JqJob job;
            job.init(v(17).toLongLong(), v(18).toInt(), JqJob::Type(v(0).toInt()), JqJob::Status(v(1).toInt()),
                     JqJob::fromDbPriority(v(2).toInt()), v(3).toLongLong(), bytes(v(4)), bytes(v(5)), bytes(v(6)),
                     bytes(v(7)), bytes(v(8)), bytes(v(9)), dateTime(v(10)), dateTime(v(11)), dateTime(v(12)), 0,
                     QByteArray(), dateTime(v(13)), v(14).toBool(), v(15).toLongLong(), v(16).toLongLong(),
                     v(20).toLongLong(), bytes(v(21)), v(22).toBool(), v(19).toString(), v(23).toInt(),
                     v(24).toLongLong(), -1, QByteArray());
            jobs.append(job);
        }
    });
}

// Builds one filter from the arguments and uses it for two statements: a count for `total`, then
// the requested page, appended to `jobs`. A null text, an empty id list or a zero mask means no
// filter on that field. It runs outside keepError, so a failure reaches the caller without this
// method updating _lastError.
void JqDBHandler::getJobsList(KDbConnectionPtr conn, QList<JqJob>& jobs, int& total, const QList<qint64>& queueIds,
                              const QList<qint64>& appIds, const QByteArray& name, const QByteArray& script,
                              uint typeMask, uint priorityMask, uint statusMask, qint64 ruleId,
                              const QByteArray& scheduledBefore, const QByteArray& scheduledAfter,
                              const QByteArray& executedBefore, const QByteArray& executedAfter,
                              const QByteArray& freeText, int sortBy, int sortDirection, int firstRow, int rowCount)
{
    if (!conn)
        throw KException("The job database is not connected");
    // The column order here is what the v(n) indexes in the final loop refer to. New columns
    // belong at the end, or the indexes must be renumbered.
    const QString select = QStringLiteral(
        "SELECT jobqueue_job.type, jobqueue_job.status, jobqueue_job.priority, jobqueue_job.predecessor, "
        "jobqueue_job.name, jobqueue_job.script, jobqueue_job.vars, jobqueue_job.http_headers, jobqueue_job.output, "
        "jobqueue_job.error, jobqueue_job.creation_time, jobqueue_job.start_time, jobqueue_job.end_time, "
        "jobqueue_job.schedule_id, jobqueue_schedule.schedule, jobqueue_job.schedule_time, jobqueue_job.persistent, "
        "jobqueue_job.timeout, jobqueue_job.application_id, jobqueue_job.id, jobqueue_job.node_id, "
        "jobqueue_job.queue_id, jobqueue_queue.name, jobqueue_job.options, jobqueue_job.has_successors, "
        "jobqueue_queue.http_job_retry_count, jobqueue_queue.http_job_retry_timeout, jobqueue_job.progress, "
        "jobqueue_job.progress_message");
    // Shared by the count and the page, so both see the same joins. The application join is needed
    // for sorting by application name even though no application column is selected.
    QString source = QStringLiteral(
        "FROM jobqueue_job LEFT JOIN jobqueue_queue ON (jobqueue_job.queue_id = jobqueue_queue.id) "
        "LEFT JOIN jobqueue_application ON (jobqueue_job.application_id = jobqueue_application.id)");
    // -1 and 0 keep every job (0 then asks for those without a rule); a
    // positive or other negative id only jobs of a rule.
    if (ruleId == -1 || ruleId == 0)
        source += QStringLiteral(" LEFT JOIN jobqueue_schedule ON jobqueue_job.schedule_id = jobqueue_schedule.id");
    else
        source += QStringLiteral(" JOIN jobqueue_schedule ON jobqueue_job.schedule_id = jobqueue_schedule.id");

    // Client texts are bound, never written into the statement.
    QString where = QStringLiteral("WHERE 1");
    // Collects placeholder and value pairs while the WHERE text grows, since no query exists yet.
    // A placeholder and its value must be added under the same condition.
    QList<QPair<QString, QVariant>> binds;
    const auto bind = [&binds](const QString& name, const QVariant& value) { binds.append({name, value}); };
    if (!queueIds.isEmpty())
        where += QStringLiteral(" AND jobqueue_job.queue_id IN (%1)").arg(idsToBindedValue(queueIds));
    // 31 is bits 0 to 4, the full set of types, so it filters nothing and is treated like 0. A
    // mask of 6 gives "IN (1,2)".
    if (typeMask != 0 && typeMask != 31)
        where += QStringLiteral(" AND jobqueue_job.type IN (%1)").arg(maskList(typeMask, 4, [](int b) { return b; }));
    // Bits count client priorities, while the column holds database ones, hence the conversion by
    // toDbPriority; rows are turned back with fromDbPriority. 15 is the full set of bits 0 to 3.
    if (priorityMask != 0 && priorityMask != 15)
        where += QStringLiteral(" AND jobqueue_job.priority IN (%1)")
                     .arg(maskList(priorityMask, 3, [](int b) { return JqJob::toDbPriority(b); }));
    // 131071 is bits 0 to 16. Unlike the other masks, the unfiltered case still adds a clause:
    // removed jobs are hidden unless a partial mask asks for their status explicitly.
    if (statusMask != 0 && statusMask != 131071)
        where += QStringLiteral(" AND jobqueue_job.status IN (%1)").arg(maskList(statusMask, 16, [](int b) { return b; }));
    else
        where += QStringLiteral(" AND (jobqueue_job.status < %1 or jobqueue_job.status > %1)").arg(kRemoved);
    if (!appIds.isEmpty())
        where += QStringLiteral(" AND jobqueue_job.application_id IN (%1)").arg(idsToBindedValue(appIds));
    // Null and empty differ here: null does not filter, while an empty name asks for jobs whose
    // name is NULL.
    if (!name.isNull()) {
        if (name.isEmpty()) {
            where += QStringLiteral(" AND jobqueue_job.name is NULL");
        } else {
            where += QStringLiteral(" AND jobqueue_job.name LIKE :name ESCAPE '!'");
            bind(QStringLiteral(":name"), likePattern(QString::fromUtf8(name), true));
        }
    }
    // An empty but non-null script has no special meaning, in contrast to the name: it becomes an
    // empty pattern and matches only an empty script.
    if (!script.isNull()) {
        where += QStringLiteral(" AND jobqueue_job.script LIKE :script ESCAPE '!'");
        bind(QStringLiteral(":script"), likePattern(QString::fromUtf8(script), true));
    }
    if (ruleId > 0)
        where += QStringLiteral(" AND jobqueue_job.schedule_id = %1").arg(ruleId);
    else if (ruleId == 0)
        where += QStringLiteral(" AND jobqueue_job.schedule_id = 0");
    // The four time limits are strict, so a job exactly at a limit is left out. A job whose time
    // is NULL fails the comparison and drops out as soon as that limit is given.
    const struct { const QByteArray& value; const char* clause; const char* placeholder; } bounds[] = {
        {scheduledBefore, " AND jobqueue_job.schedule_time < :scheduled_before", ":scheduled_before"},
        {scheduledAfter, " AND jobqueue_job.schedule_time > :scheduled_after", ":scheduled_after"},
        {executedBefore, " AND jobqueue_job.start_time < :executed_before", ":executed_before"},
        {executedAfter, " AND jobqueue_job.start_time > :executed_after", ":executed_after"},
    };
    for (const auto& b : bounds) {
        if (b.value.isNull())
            continue;
        where += QLatin1String(b.clause);
        bind(QLatin1String(b.placeholder), QString::fromUtf8(b.value));
    }
    // Free text matches anywhere in the name or the script. A text that reads as a number from 1
    // up also matches the job id: "42" finds job 42 and jobs with 42 in their name or script.
    if (!freeText.isNull()) {
        const QString text = QString::fromUtf8(freeText);
        bool isNumber = false;
        const qint64 number = text.toLongLong(&isNumber);
        if (isNumber && number >= 1)
            where += QStringLiteral(" AND (jobqueue_job.id = %1 OR jobqueue_job.name LIKE :search ESCAPE '!' OR "
                                    "jobqueue_job.script LIKE :search2 ESCAPE '!')")
                         .arg(number);
        else
            where += QStringLiteral(" AND (jobqueue_job.name LIKE :search ESCAPE '!' OR "
                                    "jobqueue_job.script LIKE :search2 ESCAPE '!')");
        // `star` is off, so a "*" in free text is an ordinary character. "a_b" becomes "%a!_b%".
        const QString pattern = QLatin1Char('%') + likePattern(text, false) + QLatin1Char('%');
        bind(QStringLiteral(":search"), pattern);
        bind(QStringLiteral(":search2"), pattern);
    }

    // Captures `binds` by reference, so the filter must be complete before the first call. Both
    // statements contain the same WHERE text and therefore take the same set of values.
    const auto run = [&](const QString& text) {
        kDebug3(JqStoreLog::stream) << "getJobsList:" << text;
        KSafeSqlQuery query = rawQuery(conn, text);
        for (const auto& b : binds)
            query.bindValue(b.first, b.second);
        query.exec();
        return query;
    };

    // The count has neither ORDER BY nor LIMIT, so `total` is the number of matches over all
    // pages, which a client needs for paging.
    KSafeSqlQuery count = run(QStringLiteral("SELECT COUNT(*) ") + source + QLatin1Char(' ') + where);
    if (count.next())
        total = count.value(0).toInt();
    kDebug3(JqStoreLog::stream) << "getJobsList: total returned" << total;
    // Without matches the page query is skipped and `jobs` stays as the caller passed it.
    if (total == 0)
        return;

    // SORT_NONE leaves the row order to the database, so successive pages are not guaranteed to
    // fit together. Directions other than SORT_DESC count as ascending.
    QString order;
    if (sortBy != JqJob::SORT_NONE)
        order = QStringLiteral("ORDER BY %1%2")
                    .arg(QLatin1String(sortColumn(sortBy)),
                         sortDirection == JqJob::SORT_DESC ? QLatin1String(" DESC") : QLatin1String(" ASC"));
    // The first number is the zero-based offset, the second the page size: firstRow 40 and
    // rowCount 20 give the 41st to the 60th match.
    const QString page = QStringLiteral("LIMIT %1,%2").arg(firstRow).arg(rowCount);
    QStringList parts{select, source, where};
    if (!order.isEmpty())
        parts << order;
    parts << page;
    KSafeSqlQuery list = run(parts.join(QLatin1Char(' ')));
    while (list.next()) {
        const auto v = [&list](int i) { return list.value(i); };
        JqJob job;
        job.init(v(19).toLongLong(), v(20).toInt(), JqJob::Type(v(0).toInt()), JqJob::Status(v(1).toInt()),
                 JqJob::fromDbPriority(v(2).toInt()), v(3).toLongLong(), bytes(v(4)), bytes(v(5)), bytes(v(6)),
                 bytes(v(7)), bytes(v(8)), bytes(v(9)), dateTime(v(10)), dateTime(v(11)), dateTime(v(12)),
                 v(13).toLongLong(), bytes(v(14)), dateTime(v(15)), v(16).toBool(), v(17).toLongLong(),
                 v(18).toLongLong(), v(21).toLongLong(), bytes(v(22)), v(24).toBool(), v(23).toString(), v(25).toInt(),
                 v(26).toLongLong(), progressOf(v(27)), bytes(v(28)));
        jobs.append(job);
    }
    // The count and the page are separate statements, so rows may have been added between them.
    // Raising `total` keeps it from being smaller than the list handed back; entries that were in
    // `jobs` beforehand count too.
    if (total < jobs.size())
        total = jobs.size();
}

// Returns the queues keyed and ordered by id. createQueue also uses it to find the id of the queue
// it has just written.
QMap<qint64, JqQueueInfo> JqDBHandler::getQueues(KDbConnectionPtr conn)
{
    return keepError([&] {
        QMap<qint64, JqQueueInfo> queues;
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_queues"));
        query.exec();
        while (query.next()) {
            const JqQueueInfo info = queueInfoFromQuery(query);
            queues.insert(info.id, info);
        }
        return queues;
    });
}

// Looks up a queue id by exact name and throws when there is none, in contrast to createQueue,
// which returns -1.
qint64 JqDBHandler::getQueueId(KDbConnectionPtr conn, const QByteArray& name)
{
    // The name is cut at its first NUL byte, so "abc" followed by a NUL and other bytes looks up
    // "abc". Without the cut the trailing bytes would become part of the bound text and the
    // comparison would fail.
    const int nul = name.indexOf('\0');
    const QString text = QString::fromUtf8(name.constData(), nul < 0 ? name.size() : nul);
    // The name is bound, so any character in it (quotes included) is data.
    KSafeSqlQuery query = rawQuery(conn, QStringLiteral("SELECT id FROM jobqueue_queue WHERE name = :name"));
    query.bindValue(QStringLiteral(":name"), text);
    query.exec();
    if (query.next())
        return query.value(0).toLongLong();
    _lastError = QStringLiteral("Failed to query QUEUE from DB.") + query.lastError().databaseText();
    throw KException(_lastError);
}

// Creates a queue, or updates the existing one of the same name, and returns its id. An update
// passes on just the name, status and max_http_jobs; the timeouts, retry settings and priority in
// `queue` are used only when a row is inserted.
qint64 JqDBHandler::createQueue(KDbConnectionPtr conn, const JqQueueInfo& queue)
{
    return keepError([&] {
        KSafeSqlQuery update = getQuery(conn, QStringLiteral("update_queue"));
        update.bindValue(QStringLiteral(":name"), queue.name);
        update.bindValue(QStringLiteral(":status"), 1);
        update.bindValue(QStringLiteral(":max_http_jobs"), queue.max_http_jobs);
        update.exec();
        // The affected-row count of the update decides whether the queue exists, which saves a
        // separate read beforehand.
        if (update.numRowsAffected() != 1) {
            KSafeSqlQuery insert = getQuery(conn, QStringLiteral("create_queue"));
            insert.bindValue(QStringLiteral(":name"), queue.name);
            insert.bindValue(QStringLiteral(":status"), 1);
            insert.bindValue(QStringLiteral(":priority"), queue.queue_priority);
            insert.bindValue(QStringLiteral(":max_http_jobs"), queue.max_http_jobs);
            insert.bindValue(QStringLiteral(":max_wait_time"), double(queue.max_wait_time));
            insert.bindValue(QStringLiteral(":http_connection_timeout"), queue.http_connection_timeout);
            insert.bindValue(QStringLiteral(":http_job_timeout"), queue.http_job_timeout);
            insert.bindValue(QStringLiteral(":http_job_retry_count"), queue.http_job_retry_count);
            insert.bindValue(QStringLiteral(":http_job_retry_timeout"), queue.http_job_retry_timeout);
            insert.bindValue(QStringLiteral(":cli_job_timeout"), queue.cli_job_timeout);
            insert.exec();
        }
        // The id is found by reading the queues back, which serves the update and the insert
        // alike. The comparison is exact and case-sensitive.
        const QMap<qint64, JqQueueInfo> queues = getQueues(conn);
        for (auto it = queues.cbegin(); it != queues.cend(); ++it)
            if (it->name == queue.name)
                return it.key();
        // The cast is needed: the lambda's return type is deduced, so this value must have the
        // same type as the map key returned above.
        return qint64(-1);
    });
}

void JqDBHandler::updateQueueStatus(KDbConnectionPtr conn, qint64 queueId, int status)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("update_queue_status"));
        query.bindValue(QStringLiteral(":queue_id"), queueId);
        query.bindValue(QStringLiteral(":status"), status);
        query.exec();
    });
}

// Gives for each queue with running jobs the number on all nodes and the number on `nodeId`. Five
// running jobs in queue 3, two of them on this node, give 3 -> (5, 2). A queue without running
// jobs has no entry, so readers must treat a missing key as zero.
QMap<qint64, QPair<quint64, quint64>> JqDBHandler::getRunningJobsCount(KDbConnectionPtr conn, int nodeId)
{
    QMap<qint64, QPair<quint64, quint64>> counts;
    // Kept: every round reads it. Finished after its rows, so that it holds
    // no read open.
    KSafeSqlQuery query = keptRawQuery(conn, QStringLiteral(
        "select queue_id, count(*), SUM(CASE WHEN node_id = :node_id THEN 1 ELSE 0 END) as nodeCount "
        "from jobqueue_job where status=:status group by queue_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_RUNNING));
    query.execWithRetries(JqStoreLog::stream, 10);
    while (query.next())
        counts.insert(query.value(0).toLongLong(), {query.value(1).toULongLong(), query.value(2).toULongLong()});
    // The statement outlives this call because it is kept on the connection; finish() releases its
    // result while leaving it prepared for the next round.
    query.finish();
    return counts;
}

// Maps application ids to names. As a hash it has no defined order, unlike the id-ordered map of
// getQueues.
QHash<qint64, QByteArray> JqDBHandler::getApplications(KDbConnectionPtr conn)
{
    return keepError([&] {
        QHash<qint64, QByteArray> apps;
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_applications"));
        query.exec();
        while (query.next())
            apps.insert(query.value(0).toLongLong(), bytes(query.value(1)));
        return apps;
    });
}

void JqDBHandler::updateNodeStatus(KDbConnectionPtr conn, int nodeId)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("update_node_status"));
        query.bindValue(QStringLiteral(":node_id"), nodeId);
        query.exec();
    });
}

void JqDBHandler::deleteNodeStatus(KDbConnectionPtr conn, int nodeId)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("delete_node_status"));
        query.bindValue(QStringLiteral(":node_id"), nodeId);
        query.exec();
    });
}

// Pairs each node id with the time stored for it. Whether a node counts as alive is left to the
// caller.
QList<JqNodeStatus> JqDBHandler::getNodesStatus(KDbConnectionPtr conn)
{
    return keepError([&] {
        QList<JqNodeStatus> nodes;
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_nodes_status"));
        query.exec();
        while (query.next())
            nodes.append({query.value(0).toInt(), dateTime(query.value(1))});
        return nodes;
    });
}

// Fills the added and served totals under key 1, leaving the entry's other fields to the methods
// below. Values are assigned, not added, so if several rows came back the last would win.
void JqDBHandler::getJobsHistoryCount(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_jobs_history_count"));
        query.bindValue(QStringLiteral(":status"), 2);
        query.exec();
        JqQueueStats& entry = stats[1];
        while (query.next()) {
            entry.totalAdded = query.value(0).toInt();
            entry.totalServed = query.value(1).toInt();
        }
    });
}

// Spreads the per-status counts over the counters of entry 1. It adds to what is there, so the
// caller must start from a fresh entry; a second call on the same map would double the numbers.
void JqDBHandler::getStatisticsCountByGroup(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_statistics_count_by_status"));
        query.exec();
        // The index operator creates the entry when it is missing, so key 1 exists afterwards even
        // if the statement returns no rows.
        JqQueueStats& e = stats[1];
        while (query.next()) {
            const int count = query.value(1).toInt();
            switch (query.value(0).toInt()) {
            case 0: e.pending += count; break;
            case 1: e.waitingPredecessor += count; break;
            case 2: e.running += count; break;
            case 3: e.completed += count; break;
            case 4: e.ok += count; break;
            // Several statuses share one counter, which is why counts are added: 3 jobs in status
            // 5 and 2 in status 11 give failed = 5.
            case 5: case 11: case 12: case 13: case 14: case 15: case 16: e.failed += count; break;
            case 6: e.logicallyFailed += count; break;
            case 7: e.timedOut += count; break;
            case 9: e.scheduled += count; break;
            default: break; // removed, suspended and unknown statuses count nowhere
            }
        }
    });
}

// Stores the average wait under key 1, with the statement bounded by a job count of 100000.
void JqDBHandler::getStatisticsAverageWait(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_statistics_average_wait"));
        query.bindValue(QStringLiteral(":jobs_count"), 100000);
        query.exec();
        JqQueueStats& entry = stats[1];
        if (query.next()) {
            const double average = query.value(0).toDouble();
            // A NULL average reads as 0.0 and a negative one is raised to 0. Fractions are cut,
            // not rounded: 3.9 becomes 3.
            entry.averageWait = average > 0 ? int(average) : 0;
        }
    });
}

// Works like the average wait but stores the value without a lower limit. NULL reads as 0 here as
// well, and the cast drops the fraction.
void JqDBHandler::getStatisticsAverageRun(KDbConnectionPtr conn, QMap<qint64, JqQueueStats>& stats)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_statistics_average_run"));
        query.bindValue(QStringLiteral(":jobs_count"), 100000);
        query.exec();
        JqQueueStats& entry = stats[1];
        if (query.next())
            entry.averageRun = int(query.value(0).toDouble());
    });
}
