/*
 * Carries out the tasks that change what a node monitors and traces. installAll() ties each task
 * id to a static operation, which takes its input from the task's EXTRA_DATA or from the database
 * and keeps no state between calls. Operations that change something others read finish the change
 * first and announce it second, by an event or by touching a marker file. Malformed JSON is thrown
 * as KException, while trouble with the marker or the shared segment is only logged.
 */
#include "NCAMonitorTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KMMapAllocator.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "NCACalltraceEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMonitorRulesFile.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCANotificationsManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const UptimeSegmentName = "CollectorUptimeSHM";
const int CalltraceBatch = 500;
const int CalltraceWriteErrorType = 57;
const int CalltraceWriteErrorSeverity = 2;

/// A handle over the task's connection that never gives it back to a pool.
KDbConnectionPtr borrowed(KDbConnection& connection)
{
    return KDbConnectionPtr(&connection, false);
}

/// The task's EXTRA_DATA as a JSON tree; bad JSON is the task's failure.
KJSONElement parsed(const KJSONRoot& root, const NCATask& task)
{
    // The message quotes at most the first 200 bytes of the payload, so a 5000-byte EXTRA_DATA
    // does not end up in it whole.
    try {
        return root.toElement();
    } catch (const KException&) {
        throw KException(QStringLiteral("Task %1: EXTRA_DATA is not JSON: %2")
                             .arg(task._taskId)
                             .arg(QString::fromUtf8(task._extraData.left(200))));
    }
}

/// The URL-statistics database, with the writes unsynchronised as the
/// statistics extension itself keeps it; closed when it goes out of scope.
class ApmDatabase
{
public:
    ApmDatabase(const NCAConfig& config, const QString& name)
        : _catalogue(KovoDbSQliteInfo::get(config._installDir)), _db(_catalogue.connection(KovoDbSQliteInfo::APM, name))
    {
        // SQLite keeps both settings per connection and not in the file, so they are issued each
        // time the database is opened.
        KSafeSqlQuery pragmas(_db, true);
        pragmas.exec(QStringLiteral("pragma synchronous = off"));
        pragmas.exec(QStringLiteral("pragma temp_store = memory"));
    }
    ~ApmDatabase() { _catalogue.close(_db); }
    QSqlDatabase& db() { return _db; }

private:
    // Members are initialised in declaration order and _db is obtained from _catalogue, so the
    // reference has to stay first.
    KovoDbSQliteInfo& _catalogue;
    QSqlDatabase _db;
};

/// Hands one batch of trace ids to the code-trace handler (event 95).
void deleteBatch(NCATask& task, KDbConnectionPtr connection, QStringList& batch)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Will delete the following calltrace IDs:"
                                 << QStringLiteral("(%1)").arg(batch.join(QStringLiteral(", ")));
    NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, task._config, connection);
    event._traces = batch;
    NCAEventDispatcher::get()->processEvent(event);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Done";
    // Callers go on filling the same list and later test whether it is empty; ids left in it would
    // be handed over a second time.
    batch.clear();
}
} // namespace

void NCAMonitorTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // Task 20 raises event 47 after the export (the argument).
    Table::add({nca::MonitorRulesUpdated, Table::call(doExportMonitorRules), Table::EraseAfter, 1});
    Table::add({nca::ApmCreateRule, Table::call(doCreateApmRule)});
    Table::add({nca::ApmDeleteRule, Table::call(doDeleteApmRule)});
    Table::add({nca::MonitorResetCache, Table::call(doResetMonitorCache)});
    Table::add({nca::DeleteCalltrace, Table::call(doDeleteCalltrace)});
    Table::add({nca::CalltraceWriteError, Table::call(doNotifyCalltraceWriteError)});
}

// The write stands first in the condition, so the file is produced even when raiseEvent is false;
// with the operands swapped, exportMonitorRules() would write nothing. A failed write suppresses
// the event, so listeners are not told of rules that were not replaced.
void NCAMonitorTaskHandler::doExportMonitorRules(NCATask& task, KDbConnection& connection, bool raiseEvent)
{
    // The file is replaced by one rename: readers see the old or the new rules.
    if (!NCAMonitorRulesFile::write(borrowed(connection), task._config._confDir) || !raiseEvent)
        return;
    NCAMonitorRulesUpdatedEvent event(NCAEventId::MonitorRulesUpdated, &task._config, &connection);
    NCAEventDispatcher::get()->processEvent(event);
}

void NCAMonitorTaskHandler::exportMonitorRules(NCATask& task, KDbConnection& connection)
{
    doExportMonitorRules(task, connection, false);
}

void NCAMonitorTaskHandler::doCreateApmRule(NCATask& task)
{
    KJSONRoot root(task._extraData);
    const QString url = parsed(root, task).namedObject(QStringLiteral("ruleUrl")).toString();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Creating APM rule for" << url;
    {
        // The enclosing block closes the database before the marker is touched, so whoever reacts
        // to the marker finds the insert finished.
        ApmDatabase apm(task._config, QStringLiteral("NCATask::doCreateApmRule"));
        KSafeSqlQuery query(apm.db(), true);
        query.prepare(QStringLiteral("insert into apm_url_rules (url, status, type, creation_time) "
                                     "values (:url, :status, :type, :creation_time)"));
        query.bindValue(QStringLiteral(":url"), url);
        query.bindValue(QStringLiteral(":status"), QStringLiteral("enabled"));
        query.bindValue(QStringLiteral(":type"), QStringLiteral("exact"));
        query.bindValue(QStringLiteral(":creation_time"), QDateTime::currentSecsSinceEpoch());
        query.execWithRetries(NCA_LOG, 10);
    }
    apmRulesUpdated(task._config);
}

void NCAMonitorTaskHandler::doDeleteApmRule(NCATask& task)
{
    KJSONRoot root(task._extraData);
    const KJSONElement list = parsed(root, task).namedObject(QStringLiteral("ruleIds"));
    if (!list.isArray())
        throw KException(QStringLiteral("Task %1: \"ruleIds\" is not an array").arg(task._taskId));
    QStringList ids;
    for (int i = 0; i < list.arraySize(); ++i) {
        const KJSONElement item = list.arrayItem(i);
        // JSON numbers are doubles, and the default number format would turn 1234567 into
        // 1.23457e+06, which matches no id. Format 'f' with 0 decimals gives "1234567"; an id sent
        // as the string " 12 " is trimmed to "12".
        ids << (item.getType() == KJSONElement::Number ? QString::number(item.toDouble(), 'f', 0) : item.toString())
                   .trimmed();
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting APM rules" << ids.join(QStringLiteral(", "));
    // An empty array skips the delete and still touches the marker below. Three ids yield "in
    // (?,?,?)", and the values are then bound in list order, one for each mark.
    if (!ids.isEmpty()) {
        ApmDatabase apm(task._config, QStringLiteral("NCATask::doDeleteApmRule"));
        QStringList marks;
        for (int i = 0; i < ids.size(); ++i)
            marks << QStringLiteral("?");
        KSafeSqlQuery query(apm.db(), true);
        query.prepare(QStringLiteral("delete from apm_url_rules where id in (%1)").arg(marks.join(QLatin1Char(','))));
        for (const QString& id : ids)
            query.addBindValue(id);
        query.execWithRetries(NCA_LOG, 10);
    }
    apmRulesUpdated(task._config);
}

void NCAMonitorTaskHandler::apmRulesUpdated(const NCAConfig& config)
{
    // A name in the shared temporary directory: the marker is a file of the
    // agent's own, never opened through a link.
    const QString marker = config._tempDir + QDir::separator() + QStringLiteral("apm_update");
    QString problem;
    const int fd = KFileUtils::openOwnFile(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644, &problem);
    // The rule change is already stored at this point, so a marker that cannot be opened is logged
    // and does not fail the task.
    if (fd < 0) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Unable to open" << marker << "for writing." << problem;
        return;
    }
    // Truncating an empty file changes no time: the readers look at it.
    ::futimens(fd, nullptr);
    ::close(fd);
}

void NCAMonitorTaskHandler::doResetMonitorCache()
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Reseting monitor cache";
    KMMapAllocator segment;
    // The event daemon's segment, of whichever user of its set runs it.
    segment.trustDaemon(KDaemonPeer::Eventd);
    // Stays null when the segment cannot be attached and when it yields no pointer for the eight
    // bytes at offset 0, so one test below covers both.
    qint64* stamp = nullptr;
    if (segment.attach(UptimeSegmentName))
        stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
    if (!stamp) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "doResetMonitorCache:" << segment.errorString();
        return;
    }
    *stamp = QDateTime::currentSecsSinceEpoch();
    KLOG(NCA_LOG, KDebug::KDBG2) << "successfully reset the monitor uptime";
}

bool NCAMonitorTaskHandler::isTraceId(const QString& id)
{
    // \A and \z tie the pattern to the whole string, whereas $ would also accept "abc" followed by
    // a newline. The plus sign refuses an empty id, and "../x" fails on its dots and slash.
    static const QRegularExpression form(QStringLiteral("\\A[0-9A-Za-z_-]+\\z"));
    return form.match(id).hasMatch();
}

void NCAMonitorTaskHandler::doDeleteCalltrace(NCATask& task, KDbConnectionPtr connection)
{
    KJSONRoot root(task._extraData);
    const KJSONElement list = parsed(root, task);
    if (!list.isArray())
        throw KException(QStringLiteral("Task %1: EXTRA_DATA is not a JSON array").arg(task._taskId));
    if (list.arraySize() == 0)
        return;
    // Only a task addressed to no single node is passed on. The payload is forwarded as it was
    // received and ahead of the local work, so a failing deletion here does not hold it back.
    if (task._nodeId == -1)
        task.broadcast(connection, nca::DeleteCalltrace, nullptr, task._extraData, false);

    // The ids end up in the path of the dump to delete: anything but the
    // trace-id form (a "../" for one) is refused here.
    QStringList ids;
    for (int i = 0; i < list.arraySize(); ++i) {
        const KJSONElement item = list.arrayItem(i);
        // An item that is not a string becomes an empty id, which isTraceId() refuses; the number
        // 17 is thus skipped with a warning and the remaining ids are still handled.
        const QString id = item.isString() ? item.toString() : QString();
        if (isTraceId(id))
            ids << id;
        else
            KLOG(NCA_LOG, KDebug::KWARNING) << "Ignoring a calltrace id that is not a trace id:" << id;
    }

    QStringList batch;
    for (int i = 0; i < ids.size(); ++i) {
        batch << ids.at(i);
        if (i % CalltraceBatch == 0)
            deleteBatch(task, connection, batch);
    }
    if (!batch.isEmpty())
        deleteBatch(task, connection, batch);

    // Raised once, after the last batch, and also when every id was refused and no batch was sent.
    NCAEvent done(NCAEventId::CodeTraceDumpsDeleted, &task._config, connection.Get());
    NCAEventDispatcher::get()->processEvent(done);
}

void NCAMonitorTaskHandler::doNotifyCalltraceWriteError(NCATask& task, KDbConnection& connection)
{
    // This event is not dispatched here: it carries the configuration, the connection and the
    // payload text into the notification report.
    NCAEvent event(-1, &task._config, &connection);
    event._text = QString::fromUtf8(task._extraData);
    NCANotificationsManager::report(event, CalltraceWriteErrorType, CalltraceWriteErrorSeverity,
                                    NCAEventDispatcher::get(), true, nullptr);
}
