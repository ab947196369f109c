// The scheduling rules (recurring jobs) of the statement layer.
#include "JqDBHandler.h"

#include "JqDbValues.h"
#include "JqStoreHelpers.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <algorithm>

namespace
{
using jqdb::bytes;
using jqdb::dateTime;
using jqdb::orNull;

// The limit handed to execWithRetries by the update, the status move and run-now. Creating and
// deleting a rule, removing its scheduled jobs and the reads go through a single exec.
const int kRetries = 10;
// These are statuses of rules; statements about jobs bind JqJob::Status values instead. The
// numbers are stored in the rule rows, so changing one would make existing rows read as something
// else.
const int kDeleted = 8;
const int kActive = 0;
const int kSuspended = 10;

// Columns are read by position, so get_scheduling_rule and get_scheduling_rules must both select
// these fifteen values in this order. nextRun and lastRun are not among them; the callers fill
// those from separate statements.
JqRule ruleFromQuery(const KSafeSqlQuery& query)
{
    JqRule rule;
    rule.id = query.value(0).toLongLong();
    rule.status = query.value(1).toInt();
    rule.type = query.value(2).toInt();
    // The database keeps priorities in its own encoding. Writers convert with toDbPriority, and
    // this is the way back.
    rule.priority = JqJob::fromDbPriority(query.value(3).toInt());
    rule.name = bytes(query.value(4));
    rule.script = bytes(query.value(5));
    rule.vars = bytes(query.value(6));
    rule.httpHeaders = bytes(query.value(7));
    rule.schedule = bytes(query.value(8));
    rule.persistent = query.value(9).toBool();
    rule.timeout = query.value(10).toLongLong();
    rule.applicationId = query.value(11).toLongLong();
    rule.queueName = bytes(query.value(12));
    rule.queueId = query.value(13).toLongLong();
    // Certificate checking has no column of its own here: it is derived from the options JSON in
    // column 14.
    rule.validateSsl = jqGetValidateSslFromOptionsJson(query.value(14).toString());
    return rule;
}
} // namespace

// Returns the new rule's id. Unlike the other methods here it does not run inside keepError, so
// its exceptions go straight to the caller.
qint64 JqDBHandler::createSchedule(KDbConnectionPtr conn, int type, const QByteArray& script, const QByteArray& vars,
                                   int priority, const QByteArray& name, bool persistent, qint64 timeout,
                                   const QByteArray& schedule, const QByteArray& httpHeaders, qint64 queueId,
                                   qint64 applicationId, const QString& options)
{
    KSafeSqlQuery query = getQuery(conn, QStringLiteral("create_schedule"));
    query.bindValue(QStringLiteral(":type"), type);
    query.bindValue(QStringLiteral(":priority"), JqJob::toDbPriority(priority));
    query.bindValue(QStringLiteral(":name"), orNull(name));
    query.bindValue(QStringLiteral(":persistent"), persistent ? 1 : 0);
    query.bindValue(QStringLiteral(":timeout"), timeout);
    query.bindValue(QStringLiteral(":schedule"), orNull(schedule));
    query.bindValue(QStringLiteral(":script"), orNull(script));
    query.bindValue(QStringLiteral(":vars"), orNull(vars));
    query.bindValue(QStringLiteral(":http_headers"), orNull(httpHeaders));
    query.bindValue(QStringLiteral(":queue_id"), queueId);
    query.bindValue(QStringLiteral(":application_id"), applicationId);
    // Only a null string becomes the empty JSON object; an empty but non-null string is stored as
    // it is.
    query.bindValue(QStringLiteral(":options"), options.isNull() ? QStringLiteral("{}") : options);
    try {
        query.exec();
    } catch (KException& e) {
        // A name clash is recognised by the driver's wording, since SQLite reports a failed UNIQUE
        // constraint and MySQL a duplicate entry. Other failures are rethrown unchanged.
        const QString text = QString::fromLatin1(e.what());
        if (text.contains(QLatin1String("constraint"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("duplicate"), Qt::CaseInsensitive)
            || text.contains(QLatin1String("unique"), Qt::CaseInsensitive))
            throw KException(QStringLiteral("Recurring job \"%1\" already exists").arg(QString::fromUtf8(name)));
        throw;
    }
    return query.lastInsertId().toLongLong();
}

// Throws when the id finds no row, before the caller's rule has been touched.
void JqDBHandler::getSchedulingRule(KDbConnectionPtr conn, qint64 id, JqRule& rule)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_scheduling_rule"));
        query.bindValue(QStringLiteral(":status"), kDeleted);
        query.bindValue(QStringLiteral(":id"), id);
        query.exec();
        if (!query.next())
            throw KException(QStringLiteral("getSchedulingRule: No rule with such id exists: %1").arg(id));
        // This replaces the whole object, so it has to come before the run times are filled in,
        // and times left from an earlier use of the object do not survive.
        rule = ruleFromQuery(query);
        KSafeSqlQuery next = getQuery(conn, QStringLiteral("get_scheduling_rule_next_run"));
        next.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        next.bindValue(QStringLiteral(":schedule_id"), id);
        next.exec();
        // No row is a normal outcome, for instance when no job of the rule is scheduled; nextRun
        // then keeps its default. The same holds for lastRun below.
        if (next.next())
            rule.nextRun = dateTime(next.value(1));
        KSafeSqlQuery last = getQuery(conn, QStringLiteral("get_scheduling_rule_last_run"));
        last.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        last.bindValue(QStringLiteral(":schedule_id"), id);
        last.exec();
        if (last.next())
            rule.lastRun = dateTime(last.value(1));
    });
}

// Reads the rules once and merges both run times in by id, so 50 rules take 3 statements, where
// calling getSchedulingRule for each would take 150. The caller's list is assigned only at the
// end, so a failing statement leaves it as it was.
void JqDBHandler::getSchedulingRules(KDbConnectionPtr conn, QList<JqRule>& rules)
{
    keepError([&] {
        QHash<qint64, JqRule> byId;
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("get_scheduling_rules"));
        query.bindValue(QStringLiteral(":status"), kDeleted);
        query.exec();
        while (query.next()) {
            const JqRule rule = ruleFromQuery(query);
            byId.insert(rule.id, rule);
        }
        KSafeSqlQuery last = getQuery(conn, QStringLiteral("get_scheduling_rules_last_run"));
        last.bindValue(QStringLiteral(":status"), kDeleted);
        last.exec();
        while (last.next()) {
            // Looked up with find because operator[] would add an empty rule for an id that the
            // first statement did not return; such rows are skipped.
            auto it = byId.find(last.value(0).toLongLong());
            if (it != byId.end())
                it->lastRun = dateTime(last.value(1));
        }
        KSafeSqlQuery next = getQuery(conn, QStringLiteral("get_scheduling_rules_next_run"));
        next.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        next.exec();
        while (next.next()) {
            auto it = byId.find(next.value(0).toLongLong());
            if (it != byId.end())
                it->nextRun = dateTime(next.value(1));
        }
        // The hash lost the statement's order: ascending ids, as listed.
        rules = byId.values();
        std::sort(rules.begin(), rules.end(), [](const JqRule& a, const JqRule& b) { return a.id < b.id; });
    });
}

// Sets only the fields that were given. With name "nightly", queueId 4, priority -1, the rest null
// and id 7, the text becomes "UPDATE jobqueue_schedule SET name = :name, queue_id = 4 WHERE id =
// 7". Returns false when nothing was given or when the affected row count is not one.
bool JqDBHandler::updateSchedulingRule(KDbConnectionPtr conn, qint64 id, const QByteArray& script,
                                       const QByteArray& vars, const QByteArray& name, const QByteArray& schedule,
                                       const QString& options, qint64 queueId, int priority)
{
    return keepError([&] {
        // The values are bound: the client's texts never become SQL.
        QStringList clauses;
        // Filled in step with the clauses, so that each placeholder in the text has its value.
        QList<QPair<QString, QVariant>> binds;
        // For script and schedule, empty means "leave unchanged", so this method cannot blank
        // them.
        if (!script.isEmpty()) {
            clauses << QStringLiteral(" script = :script");
            binds.append({QStringLiteral(":script"), QString::fromUtf8(script)});
        }
        if (!schedule.isEmpty()) {
            clauses << QStringLiteral(" schedule = :schedule");
            binds.append({QStringLiteral(":schedule"), QString::fromUtf8(schedule)});
        }
        // For vars and name only null means "leave unchanged"; an empty, non-null array clears the
        // field. The explicit size converts the whole array, even past a zero byte.
        if (!vars.isNull()) {
            clauses << QStringLiteral(" vars = :vars");
            binds.append({QStringLiteral(":vars"), QString::fromUtf8(vars.constData(), vars.size())});
        }
        if (!name.isNull()) {
            clauses << QStringLiteral(" name = :name");
            binds.append({QStringLiteral(":name"), QString::fromUtf8(name.constData(), name.size())});
        }
        // Zero is a value to store and only negatives mean "unchanged", whereas a queue id must be
        // above zero to count. Both are integers, so they can be written into the text directly.
        if (priority >= 0)
            clauses << QStringLiteral(" priority = %1").arg(JqJob::toDbPriority(priority));
        if (queueId > 0)
            clauses << QStringLiteral(" queue_id = %1").arg(queueId);
        // The given text replaces the stored options as a whole, including the setting that
        // ruleFromQuery reads from it.
        if (!options.isEmpty()) {
            clauses << QStringLiteral(" options = :options");
            binds.append({QStringLiteral(":options"), options});
        }
        // Without a clause the statement would read "SET WHERE", which is a syntax error.
        if (clauses.isEmpty())
            return false;
        KSafeSqlQuery query = rawQuery(conn, QStringLiteral("UPDATE jobqueue_schedule SET") + clauses.join(QLatin1Char(','))
                                                 + QStringLiteral(" WHERE id = %1").arg(id));
        for (const auto& b : binds)
            query.bindValue(b.first, b.second);
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() == 1;
    });
}

// Binds the deleted status as the new one instead of asking for the row's removal. Jobs already
// scheduled by the rule are handled separately, by deleteScheduledJobs.
bool JqDBHandler::deleteSchedulingRule(KDbConnectionPtr conn, qint64 id)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("delete_scheduling_rule"));
        query.bindValue(QStringLiteral(":newstatus"), kDeleted);
        query.bindValue(QStringLiteral(":status"), kDeleted);
        query.bindValue(QStringLiteral(":id"), id);
        query.exec();
        return query.numRowsAffected() == 1;
    });
}

// Shared by suspend, which goes from 0 to 10, and resume, which goes from 10 to 0. True only when
// exactly one row was affected.
bool JqDBHandler::moveSchedulingRule(KDbConnectionPtr conn, qint64 id, int fromStatus, int toStatus)
{
    return keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("suspend_scheduling_rule"));
        query.bindValue(QStringLiteral(":newstatus"), toStatus);
        query.bindValue(QStringLiteral(":status"), fromStatus);
        query.bindValue(QStringLiteral(":id"), id);
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return query.numRowsAffected() == 1;
    });
}

bool JqDBHandler::suspendSchedulingRule(KDbConnectionPtr conn, qint64 id)
{
    return moveSchedulingRule(conn, id, kActive, kSuspended);
}

bool JqDBHandler::resumeSchedulingRule(KDbConnectionPtr conn, qint64 id)
{
    return moveSchedulingRule(conn, id, kSuspended, kActive);
}

// Binds the change from scheduled to removed. The row count is not looked at, so a rule with no
// scheduled job is not an error.
void JqDBHandler::deleteScheduledJobs(KDbConnectionPtr conn, qint64 id)
{
    keepError([&] {
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("delete_scheduled_jobs"));
        query.bindValue(QStringLiteral(":newstatus"), int(JqJob::STATUS_REMOVED));
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        query.bindValue(QStringLiteral(":id"), id);
        query.exec();
    });
}

// True means that the statement ran without throwing; the number of rows it affected is not
// reported.
bool JqDBHandler::runNowSchedulingRule(KDbConnectionPtr conn, qint64 id)
{
    return keepError([&] {
        QDateTime now;
        getTime(conn, now);
        // getTime can leave the date invalid, and an invalid date has no usable text to bind as
        // the schedule time.
        if (!now.isValid())
            now = getCurrentDbTime();
        KSafeSqlQuery query = getQuery(conn, QStringLiteral("run_now_scheduling_rule"));
        query.bindValue(QStringLiteral(":schedule_id"), id);
        query.bindValue(QStringLiteral(":status"), int(JqJob::STATUS_SCHEDULED));
        query.bindValue(QStringLiteral(":schedule_time"), jqFormatDate(now));
        query.execWithRetries(JqStoreLog::stream, kRetries);
        return true;
    });
}
