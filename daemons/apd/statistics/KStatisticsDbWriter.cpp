/*
 * Merges queued statistics record lists into the daily, weekly and monthly tables on a thread of
 * its own. A pass refreshes the user-agent dictionaries when that is due, drains the queue, puts
 * any held batch in front of the new lists and writes the whole in one transaction. Lists are
 * grouped by time, rounded down to each table's slot, merged in memory and then combined with the
 * rows stored for that slot. A batch that fails is held with its input files and tried again after
 * a growing pause. The dictionaries are static and guarded by mutexes, since other threads may
 * read them while this one replaces them.
 */
#include "KStatisticsDbWriter.h"

#include "APDStatsLog.h"
#include "KApmAggregatedUrlRecord.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KStatisticsRecordList.h"
#include "KStatsAggregator.h"
#include "KStatsDbInitData.h"
#include "KStatsInputLedger.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtSql/QSqlRecord>

#include <mutex>

// Static, so all writers in the process share one copy, and the getters work without an instance.
// Each list has its own mutex; take it for reading as well as for replacing.
QList<BrowsersDictionaryItem> KStatisticsDbWriter::_browsersDictionary;
KMutex KStatisticsDbWriter::_browsersDictionaryMutex;
QList<OsDictionaryItem> KStatisticsDbWriter::_osDictionary;
KMutex KStatisticsDbWriter::_osDictionaryMutex;

namespace
{

// Also bounds how long an idle pass takes to see the stop flag, because the wait on the queue does
// not look at it.
const unsigned long kQueueWaitMs = 1000;
const int kRefreshFailurePauseMs = 5000;
const int kBatchTimePauseMs = 100;
const int kFetchRetries = 10;
/// A batch that keeps failing is given up after this many attempts (about
/// 20 minutes of back-off), and at most this many lists are held meanwhile.
const int kMaxBatchFailures = 25;
// Counted in queue entries, that is serialized record lists, not in records or bytes.
const int kMaxHeldEntries = 20000;
const qint64 kMaxBackoffSeconds = 60;

// Integer division drops the remainder: time 7265 with resolution 60 gives 60 * 121 = 7260. A time
// already on a slot start comes back unchanged, so rounding twice does no harm. A resolution of
// zero or less returns the time as it is instead of dividing by it.
qint64 slotStart(qint64 time, qint64 resolution)
{
    return resolution > 0 ? resolution * (time / resolution) : time;
}

/// The first aggregate of two records combined by their type's rule; false
/// when the rule drops both (a type the aggregator ignores).
bool combine(const KStatisticsRecord& older, const KStatisticsRecord& newer, qint64 resolution, qint64 from,
             KStatisticsRecord& out)
{
    KStatsAggregator aggregator{quint64(resolution)};
    aggregator.fromTime = from;
    aggregator.add(older);
    aggregator.add(newer);
    // The list is owned here and freed on both return paths; the result is copied out of it. When
    // nothing is left, `out` keeps its old value, so callers must check the return value before
    // using it.
    std::unique_ptr<KStatisticsRecordList> list(aggregator.toList());
    if (list->records.isEmpty())
        return false;
    out = list->records.first();
    return true;
}

} // namespace

KStatisticsDbWriter::KStatisticsDbWriter(const KDConfig& config, KDQueue<QByteArray>* queue, KStatsInputLedger* ledger)
    : _stopRequested(false), _queue(queue), _ledger(ledger), _db(nullptr), _config(config),
      _sleep([](int ms) { QThread::msleep((unsigned long)ms); })
{
    _name = QStringLiteral("KStatisticsDbWriter");
    KStatsDbInitData settings(_config);
    _db = new KDb(&settings);
}

// Does nothing more once run() has ended, which deletes the database object and nulls the pointer.
// Nothing here stops the thread, so call stop() before destroying a writer that was started.
KStatisticsDbWriter::~KStatisticsDbWriter()
{
    delete _db;
}

// The three resolutions are in seconds, while the settings count seconds, minutes and hours in
// turn. With unset or negative settings the slots are 60, 60 * 60 = 3600 and 24 * 3600 = 86400
// seconds.
qint64 KStatisticsDbWriter::dailyResolution() const
{
    const qint64 value = _config.getStatsReportIntervalDaily();
    return value > 0 ? value : 60;
}

qint64 KStatisticsDbWriter::weeklyResolution() const
{
    const qint64 value = _config.getStatsReportIntervalWeekly();
    return (value > 0 ? value : 60) * 60;
}

qint64 KStatisticsDbWriter::monthlyResolution() const
{
    const qint64 value = _config.getStatsReportIntervalMonthly();
    return (value > 0 ? value : 24) * 3600;
}

void KStatisticsDbWriter::stop()
{
    // The flag must be set before the join, or run() would never leave its loop. A pass under way
    // is finished first.
    _stopRequested = true;
    join();
}

// Sleeps in slices of at most one second and looks at the flag before each, so a stop is noticed
// within about a second. For example, 2500 ms becomes 1000, 1000 and 500.
void KStatisticsDbWriter::sleepUnlessStopped(int ms)
{
    for (int left = ms; left > 0 && !_stopRequested; left -= 1000)
        _sleep(qMin(left, 1000));
}

void KStatisticsDbWriter::run()
{
    while (!_stopRequested)
        runPass();
    // Lists still held are lost from memory here, but their input files are not removed.
    if (!_held.isEmpty())
        kDebugError(STATS_LOG) << "KStatisticsDbWriter: stopping with" << _held.size() << "record lists not written";
    delete _db;
    _db = nullptr;
}

void KStatisticsDbWriter::removeInputFiles(const QStringList& files)
{
    for (const QString& file : files)
        QFile::remove(file);
}

// Takes over the whole batch, which already contains what was held before, so assigning replaces
// `_held` without losing anything. An empty batch returns early and does not count as a failure.
void KStatisticsDbWriter::holdFailedBatch(const QList<QByteArray>& batch, const QStringList& files)
{
    if (batch.isEmpty())
        return;
    _held = batch;
    _heldFiles = files;
    ++_heldFailures;
    // The count belongs to the held batch as a whole: lists that joined it late are given up
    // together with the first ones, and their files are removed too. The count then restarts at
    // zero for the next batch.
    if (_heldFailures >= kMaxBatchFailures) {
        kDebugError(STATS_LOG) << "KStatisticsDbWriter: dropping" << _held.size() << "record lists after"
                               << _heldFailures << "failed writes";
        removeInputFiles(_heldFiles);
        _held.clear();
        _heldFiles.clear();
        _heldFailures = 0;
        return;
    }
    if (_held.size() > kMaxHeldEntries) {
        const int dropped = _held.size() - kMaxHeldEntries;
        kDebugError(STATS_LOG) << "KStatisticsDbWriter: dropping the" << dropped << "oldest record lists";
        // Held lists stand before newer ones, so cutting from the front drops the oldest: with
        // 20500 lists the first 500 go.
        _held = _held.mid(dropped);
    }
    // The pause doubles from 2 seconds: 2, 4, 8, 16, 32, then 64 cut to 60. The shift is capped at
    // 6 so that it cannot overflow. The 24 pauses before the last attempt add up to 62 + 19 * 60 =
    // 1202 seconds.
    const qint64 backoff = qMin<qint64>(kMaxBackoffSeconds, qint64(1) << qMin(_heldFailures, 6));
    _heldRetryAt = QDateTime::currentSecsSinceEpoch() + backoff;
    kDebugWarning(STATS_LOG) << "KStatisticsDbWriter: keeping" << _held.size() << "record lists, next attempt in"
                             << backoff << "seconds";
}

// Expects `_db` to be set, so it must not be called after run() has returned. KException is caught
// inside, so such an error ends the pass and not the thread.
void KStatisticsDbWriter::runPass()
{
    // 1.
    if (_refresh) {
        // Due on the first pass and again after a connection could not be opened. While it fails,
        // the pass ends before the queue is read: new lists stay queued, and a held batch uses up
        // none of its attempts.
        try {
            KDbConnectionPtr conn = _db->getTemporaryConnection();
            refreshBrowsersDictionary(conn);
            refreshOsDictionary(conn);
        } catch (const KException& e) {
            kDebugError(STATS_LOG) << "KStatisticsDbWriter:" << e.what();
            sleepUnlessStopped(kRefreshFailurePauseMs);
            return;
        }
    }

    QList<QByteArray> batch;
    QStringList files;
    try {
        // 2.
        _queue->takeAll(batch, kQueueWaitMs);
        // Asks for the files of the newly taken entries, so it must run before the held lists are
        // added to `batch`; their files are already in `_heldFiles`.
        if (_ledger)
            files = _ledger->take(batch.size());
        if (!_held.isEmpty()) {
            // Held lists go first to keep the oldest at the front, which the trimming in
            // holdFailedBatch() relies on.
            batch = _held + batch;
            files = _heldFiles + files;
            _held.clear();
            _heldFiles.clear();
            // Until the retry time, new arrivals simply join the held batch. This is not an
            // attempt, so the failure count and the retry time stay as they are.
            if (QDateTime::currentSecsSinceEpoch() < _heldRetryAt) {
                _held = batch;
                _heldFiles = files;
                return;
            }
        }
        // 3.
        if (!batch.isEmpty()) {
            KDbConnectionPtr conn;
            try {
                conn = _db->getTemporaryConnection();
            } catch (const KException& e) {
                kDebugError(STATS_LOG) << "KStatisticsDbWriter:" << e.what();
                holdFailedBatch(batch, files);
                // Makes the next pass start with the dictionary refresh, which then acts as the
                // connection test and pauses 5 seconds for each failure.
                _refresh = true;
                return;
            }
            if (!conn) {
                kDebugWarning(STATS_LOG) << "KStatisticsDbWriter: received NULL connection!";
                holdFailedBatch(batch, files);
            } else if (doProcessEntries(conn, batch)) {
                _heldFailures = 0;
                // Must follow the commit: after a failed write the files are still there and are
                // held along with the batch.
                removeInputFiles(files);
            } else {
                holdFailedBatch(batch, files);
            }
        }
        // 4.
        _refresh = false;
    } catch (const KException& e) {
        // 5.
        kDebugError(STATS_LOG) << "KStatisticsDbWriter:: exception caught:" << e.what();
        // Reached by errors doProcessEntries() does not catch itself, such as one thrown while a
        // list is being decoded. `batch` lives outside the try block so that what was taken from
        // the queue can still be held.
        holdFailedBatch(batch, files);
        _refresh = false;
    }
}

// All lists succeed or fail together, which lets the caller retry the same batch without counting
// a part of it twice. Decoding is done before the transaction is opened.
bool KStatisticsDbWriter::doProcessEntries(KDbConnectionPtr conn, const QList<QByteArray>& entries)
{
    // 1.
    QMap<qint64, QList<KStatisticsRecordList>> byTime;
    for (const QByteArray& entry : entries) {
        KStatisticsRecordList list;
        list.fromByteArray(entry);
        // Lists without a valid time are grouped under 0 and so land in the slot starting at 0.
        const qint64 time = list.time.isValid() ? list.time.toSecsSinceEpoch() : 0;
        kDebug3(STATS_LOG) << "DB thread read records list from time" << time;
        byTime[time].append(list);
    }
    // 2.
    if (byTime.isEmpty())
        return true;
    KDbTransaction transaction(conn.Get());
    try {
        // 3.
        for (auto it = byTime.constBegin(); it != byTime.constEnd(); ++it) {
            // Taken once per distinct time, not per list: lists from three different times add 300
            // ms to the pass.
            _sleep(kBatchTimePauseMs);
            doUpdateStatsForTable(conn, QStringLiteral("stats_daily"), it.value(), it.key(), dailyResolution());
            doUpdateStatsForTable(conn, QStringLiteral("stats_weekly"), it.value(), it.key(), weeklyResolution());
            doUpdateStatsForTable(conn, QStringLiteral("stats_monthly"), it.value(), it.key(), monthlyResolution());
        }
        // 4.
        transaction.commit();
        return true;
    } catch (const KException& e) {
        kDebugError(STATS_LOG) << e.what();
        // Leaving without a commit rolls back the rows already written for earlier times and
        // tables.
        return false;
    }
}

// Used for stored rows and new records alike, so both sides of the lookup are built the same way;
// the insert stores the namespace and module through the same keyText(). The three-argument arg()
// fills all places at once, so a "%1" inside a value is not replaced again.
QString KStatisticsDbWriter::rowIdentity(const KStatisticsRecord& record)
{
    return QStringLiteral("%1|%2|%3")
        .arg(record.getUniqueId(), KApmAggregatedUrlRecord::keyText(record.nameSpace),
             KApmAggregatedUrlRecord::keyText(record.userModule));
}

// For batch time 7265, resolution 60 gives the slot 7260 to 7320 and resolution 3600 gives 7200 to
// 10800. A later time in the same slot fetches again within the transaction and so finds the rows
// just written. An identity with no stored row is passed on as a default-constructed record, whose
// id must be -1 for the insert to be chosen.
void KStatisticsDbWriter::doUpdateStatsForTable(KDbConnectionPtr conn, const QString& table,
                                                const QList<KStatisticsRecordList>& lists, qint64 batchTime,
                                                qint64 resolution)
{
    // 1.
    const qint64 start = slotStart(batchTime, resolution);
    // 2.
    QMap<QString, KStatisticsRecord> stored;
    for (const KStatisticsRecord& row : doFetchRecordsFromDatabase(conn, table, start)) {
        kDebug3(STATS_LOG) << "Found existing stats key in" << table << row.getUniqueId();
        stored.insert(rowIdentity(row), row);
    }
    // 3.
    QMap<QString, KStatisticsRecord> merged;
    for (const KStatisticsRecordList& list : lists) {
        for (const KStatisticsRecord& record : list.records) {
            KStatisticsRecord slotRecord(record);
            slotRecord.fromTime = start;
            const QString identity = rowIdentity(slotRecord);
            KStatisticsRecord result;
            auto held = merged.constFind(identity);
            // Merging here first means one write per identity, however many lists carry it. A
            // first record is kept as it came, and the aggregator's rule applies from the second
            // one on.
            if (held != merged.constEnd()) {
                // An ignored type gives nothing to combine: the held record stays.
                if (!combine(held.value(), slotRecord, resolution, start, result))
                    result = held.value();
            } else {
                result = slotRecord;
            }
            // Set after combining so that the bounds are those of the slot, whatever the
            // aggregator or the incoming record had in them.
            result.fromTime = start;
            result.untilTime = start + resolution;
            merged.insert(identity, result);
        }
    }
    // 4.
    for (auto it = merged.constBegin(); it != merged.constEnd(); ++it)
        doUpdateLowerResolutionTable(table, conn, stored.value(it.key()), it.value(), resolution);
}

QList<KStatisticsRecord> KStatisticsDbWriter::doFetchRecordsFromDatabase(KDbConnectionPtr conn, const QString& table,
                                                                         qint64 fromTime)
{
    kDebug3(STATS_LOG) << "Fetching records for table " << table;
    // A table name cannot be a bound value, so it is put into the text; doProcessEntries() passes
    // three fixed names. Matching `from_time` exactly works because rows are stored with the slot
    // start.
    const QString statement = QStringLiteral("select * from %1 where from_time = %2 AND node_id = %3")
                                  .arg(table)
                                  .arg(fromTime)
                                  .arg(_config.getNodeId());
    kDebug3(STATS_LOG) << statement;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    query.execWithRetries(STATS_LOG, kFetchRetries);
    QList<KStatisticsRecord> rows;
    while (query.next()) {
        const QSqlRecord row = query.record();
        KStatisticsRecord record;
        record.id = row.value(QStringLiteral("id")).toInt();
        record.type = row.value(QStringLiteral("entry_type_id")).toInt();
        record.subType = row.value(QStringLiteral("entry_sub_type_id")).toInt();
        record.appId = row.value(QStringLiteral("app_id")).toInt();
        record.nodeId = row.value(QStringLiteral("node_id")).toInt();
        record.samples = row.value(QStringLiteral("samples")).toInt();
        record.counter = row.value(QStringLiteral("counter_value")).toDouble();
        record.fromTime = row.value(QStringLiteral("from_time")).toLongLong();
        record.untilTime = row.value(QStringLiteral("until_time")).toLongLong();
        record.userModule = row.value(QStringLiteral("user_module")).toString().toUtf8();
        record.nameSpace = row.value(QStringLiteral("namespace")).toString().toUtf8();
        rows.append(record);
    }
    return rows;
}

void KStatisticsDbWriter::doUpdateLowerResolutionTable(const QString& table, KDbConnectionPtr conn,
                                                       const KStatisticsRecord& stored, const KStatisticsRecord& merged,
                                                       qint64 resolution)
{
    // An id of -1 means no row exists yet. Otherwise the stored row is combined as the older
    // record, and if the type's rule drops both, the row stays as it is.
    if (stored.id == -1) {
        doInsertNewRecord(table, conn, merged, resolution);
        return;
    }
    const qint64 start = slotStart(merged.fromTime, resolution);
    KStatisticsRecord result;
    if (!combine(stored, merged, resolution, start, result))
        return;
    // The combined record comes from the aggregator, so the id of the stored row has to be put
    // back for the update to find it.
    result.id = stored.id;
    result.fromTime = start;
    result.untilTime = start + resolution;
    doUpdateRecord(conn, table, result);
}

void KStatisticsDbWriter::doInsertNewRecord(const QString& table, KDbConnectionPtr conn,
                                            const KStatisticsRecord& record, qint64 resolution)
{
    const qint64 start = slotStart(record.fromTime, resolution);
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into %1 (id, entry_type_id, entry_sub_type_id, app_id, node_id, "
                                 "counter_value, from_time, until_time, user_module, namespace, samples) values "
                                 "(NULL, :entry_type_id, :entry_sub_type_id, :app_id, :node_id, :counter_value, "
                                 ":from_time, :until_time, :user_module, :namespace, :samples)")
                      .arg(table));
    query.bindValue(QStringLiteral(":entry_type_id"), qint32(record.type));
    query.bindValue(QStringLiteral(":entry_sub_type_id"), qint32(record.subType));
    query.bindValue(QStringLiteral(":app_id"), qint32(record.appId));
    query.bindValue(QStringLiteral(":node_id"), qint32(record.nodeId));
    query.bindValue(QStringLiteral(":samples"), qint32(record.samples));
    query.bindValue(QStringLiteral(":counter_value"), record.counter);
    query.bindValue(QStringLiteral(":from_time"), qint32(start));
    query.bindValue(QStringLiteral(":until_time"), qint32(start + resolution));
    query.bindValue(QStringLiteral(":user_module"), KApmAggregatedUrlRecord::keyText(record.userModule));
    query.bindValue(QStringLiteral(":namespace"), KApmAggregatedUrlRecord::keyText(record.nameSpace));
    query.exec();
    kDebug3(STATS_LOG) << "inserted new record" << record.getUniqueId() << "into table" << table << "|"
                       << query.executedQuery();
}

// Writes just the counter and the sample count; the identity and slot start are what the row was
// matched on.
void KStatisticsDbWriter::doUpdateRecord(KDbConnectionPtr conn, const QString& table, const KStatisticsRecord& record)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("update %1 set counter_value = :counter_value, samples = :samples where id = :id").arg(table));
    query.bindValue(QStringLiteral(":counter_value"), record.counter);
    query.bindValue(QStringLiteral(":samples"), qint32(record.samples));
    query.bindValue(QStringLiteral(":id"), record.id);
    query.exec();
    kDebug3(STATS_LOG) << query.executedQuery();
}

void KStatisticsDbWriter::refreshBrowsersDictionary(KDbConnectionPtr conn)
{
    kDebug1(STATS_LOG) << "Refreshing browsers dictionary";
    // A failure reaches the pass, which keeps the refresh due and tries again.
    QList<BrowsersDictionaryItem> fresh;
    {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.exec(QStringLiteral("select id, name, version, user_agent_string from stats_browsers_dictionary"));
        while (query.next()) {
            BrowsersDictionaryItem item;
            item.id = query.value(0).toInt();
            item.name = query.value(1).toString();
            item.version = query.value(2).toString();
            item.userAgentString = query.value(3).toString();
            fresh.append(item);
        }
    }
    // The rows are read into a local list first, so the lock is held just for the assignment.
    // Readers get the old list or the new one, never a partly filled one, and a failed query
    // leaves the old one in place.
    std::lock_guard<KMutex> lock(_browsersDictionaryMutex);
    _browsersDictionary = fresh;
}

void KStatisticsDbWriter::refreshOsDictionary(KDbConnectionPtr conn)
{
    kDebug1(STATS_LOG) << "Refreshing OS dictionary";
    QList<OsDictionaryItem> fresh;
    {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.exec(QStringLiteral("select id, name, version, user_agent_string, mobile from stats_os_dictionary"));
        while (query.next()) {
            OsDictionaryItem item;
            item.id = query.value(0).toInt();
            item.name = query.value(1).toString();
            item.version = query.value(2).toString();
            item.userAgentString = query.value(3).toString();
            item.mobile = query.value(4).toInt() != 0;
            fresh.append(item);
        }
    }
    // Replaced separately from the browsers list, so a reader asking for both may briefly get one
    // old and one new.
    std::lock_guard<KMutex> lock(_osDictionaryMutex);
    _osDictionary = fresh;
}

// Returns a copy made under the lock. QList shares its data until one side changes it, so the copy
// is cheap, and a later refresh does not alter the list a caller holds.
QList<BrowsersDictionaryItem> KStatisticsDbWriter::getBrowsersDictionary()
{
    std::lock_guard<KMutex> lock(_browsersDictionaryMutex);
    return _browsersDictionary;
}

QList<OsDictionaryItem> KStatisticsDbWriter::getOsDictionary()
{
    std::lock_guard<KMutex> lock(_osDictionaryMutex);
    return _osDictionary;
}
