/*
 * Runs a daemon thread that moves URL Scope request statistics from dump files into the database.
 * A pass opens a connection, takes the *.kurlscp files out of the shared folder, merges them into
 * _pending and writes the slots whose time is over to the daily, weekly and monthly tables, one
 * transaction per record. A taken file stays in the .taken subfolder, tracked in _fileSlots, until
 * its last slot has been handled; the next start moves leftover files back before its first pass.
 * When more than a minute has gone by since the last cleanup, old slots are trimmed to their
 * heaviest rows.
 */
#include "KApmDbWriter.h"

#include "APDStatsLog.h"
#include "KApmDbInitData.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KPhpIniParser.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QThread>
#include <QtSql/QSqlRecord>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

const int kRestSeconds = 10;
// Spent inside runPass, so run's own rest comes on top: after a missing SQLite file or a failed
// connection the next pass starts about 70 seconds later.
const int kRetryWaitSeconds = 60;
// Compared with a strict greater-than: with passes exactly 10 seconds apart, a cleanup is due at
// 70 seconds, not at 60.
const qint64 kCleanupEverySeconds = 60;
const int kRetries = 10;
// Counted per slot and per ranking column. doCleanupDbTable unites three rankings, so a trimmed
// slot keeps 30 rows when the same ones lead all three and at most 90 when they do not overlap.
const int kKeepRows = 30;
// Lies inside the dump folder, so a dump is taken by a plain rename instead of a copy.
const char* const kTakenDir = ".taken";

/// A folder of the daemon's own under the shared dump directory: no one else
/// can rename, replace or plant names in it.
bool ownFolder(const QString& dir)
{
    QString problem;
    if (KFileUtils::ensureOwnDirectory(dir, 0700, unsigned(-1), &problem))
        return true;
    kDebugWarning(APM_LOG) << "Cannot use the folder" << dir << ":" << problem;
    return false;
}

/// A dump file of the workers' shared folder, read only as the plain file
/// its name holds: never through a link or from a FIFO. False, errno set,
/// when it cannot be.
bool readDumpFile(const QString& path, QByteArray& content)
{
    const int fd = KFileUtils::openRegularFile(path, false);
    QFile file;
    if (fd < 0)
        return false;
    // AutoCloseHandle gives the descriptor to QFile, which then closes it; when open fails it has
    // not been handed over and must be closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        // Set after close, which may change errno itself. EIO also keeps clear of EPERM and ELOOP,
        // the values that make readNewRecords delete the name.
        errno = EIO;
        return false;
    }
    content = file.readAll();
    return true;
}

/// A directive of url_scope.ini as a positive number of seconds (or MB, or a
/// level), else its default.
int directive(const KPhpIniParser* ini, const char* key, int fallback, int lowest)
{
    if (!ini)
        return fallback;
    bool ok = false;
    const int value = ini->value(QString::fromLatin1(key)).trimmed().toInt(&ok);
    // Text that is no whole number, such as "10s", clears ok and gives the default. The intervals
    // pass 1 as lowest, so "0" is refused for them, while the log settings pass 0 and accept it.
    return ok && value >= lowest ? value : fallback;
}

// Moves a record to the wider slot that holds its start. Samples, times and memory stay as they
// are, for doUpdateRequestsTable to merge.
KApmAggregatedUrlRecord withSlot(const KApmAggregatedUrlRecord& record, qint64 interval)
{
    KApmAggregatedUrlRecord copy(record);
    // Integer division cuts to a multiple of the interval: 7260 with 3600 gives 2 * 3600 = 7200,
    // so the slot runs from 7200 to 10800. The interval must not be zero, which the constructor's
    // lowest value of 1 ensures.
    const qint64 start = record.getFromTime() / interval * interval;
    copy.setFromTime(start);
    copy.setUntilTime(start + interval);
    return copy;
}

bool containsText(const QString& text, const char* what)
{
    return text.contains(QLatin1String(what), Qt::CaseInsensitive);
}

} // namespace

// Reads the intervals and log settings once, so a change in url_scope.ini takes effect only with a
// new writer. Clock and sleep are held as callables, through which the passes, pauses and cleanup
// timer take their time.
KApmDbWriter::KApmDbWriter(const KDConfig& config)
    : _stopRequested(false), _db(nullptr), _config(config), _now([] { return QDateTime::currentSecsSinceEpoch(); }),
      _sleep([](int ms) { QThread::msleep((unsigned long)ms); })
{
    _name = QStringLiteral("KApmDbWriter");
    const KovoServerInfo info(_config.getInstallDir(), QString());
    const QString iniFile = info.getConfd() + QStringLiteral("/url_scope.ini");
    std::unique_ptr<KPhpIniParser> ini;
    if (QFileInfo(iniFile).isFile()) {
        try {
            ini.reset(new KPhpIniParser(QStringList{QString()}));
            ini->addFile(iniFile);
        } catch (const KException& e) {
            // Goes to STDERR because APM_LOG is registered only further down.
            KLOG(KDebug::STDERR, KDebug::KWARNING) << "Cannot read" << iniFile << ":" << e.what();
            ini.reset();
        }
    }
    // Slots of zero or negative length mean nothing: such values take their default.
    _dailyInterval = directive(ini.get(), "kovo_url_scope.daily_interval", 60, 1);
    _weeklyInterval = directive(ini.get(), "kovo_url_scope.weekly_interval", 3600, 1);
    _monthlyInterval = directive(ini.get(), "kovo_url_scope.monthly_interval", 86400, 1);
    APM_LOG = KDebug::registerDaemonStream(
        "URL Scope", QFile::encodeName(QStringLiteral("%1/url_scope_daemon.log").arg(info.getLogs())).constData());
    KDebug::setRotationSize(APM_LOG, directive(ini.get(), "kovo_url_scope.log_rotation_size", 10, 0));
    KDebug::setDebugLevel(APM_LOG, directive(ini.get(), "kovo_url_scope.log_verbosity_level", 2, 0));
}

// run clears _db after deleting it, so this delete meets a null pointer once the thread has ended
// normally.
KApmDbWriter::~KApmDbWriter()
{
    delete _db;
}

// Waits for the thread, so it has to be called from another one. pause looks at the flag once a
// second, but a pass under way first works through its finished slots.
void KApmDbWriter::stop()
{
    _stopRequested = true;
    join();
}

// Sleeps in steps of one second, so that a stop request ends a long wait within about a second.
void KApmDbWriter::pause(int seconds)
{
    for (int i = 0; i < seconds && !_stopRequested; ++i)
        _sleep(1000);
}

void KApmDbWriter::run()
{
    recoverTakenFiles();
    // Starting from now rather than from zero puts the first cleanup more than a minute after the
    // start.
    _lastCleanup = _now();
    while (!_stopRequested) {
        runPass();
        // 8.
        pause(kRestSeconds);
    }
    if (!_pending.isEmpty())
        kDebug1(APM_LOG) << "KApmDbWriter: stopping with" << _pending.size()
                         << "slots pending; their files are read again at the next start";
    delete _db;
    _db = nullptr;
}

// Puts dumps that an earlier run took but did not finish back where readNewRecords looks. Must run
// before the first pass: later, .taken holds files whose records are already in _pending, and
// moving those back would count them twice.
void KApmDbWriter::recoverTakenFiles()
{
    const QString dir = _config.getUrlScopeDataDir();
    if (dir.isEmpty() || !QFileInfo(dir).isAbsolute())
        return;
    QDir taken(dir + QLatin1Char('/') + QLatin1String(kTakenDir));
    if (!ownFolder(taken.path()))
        return;
    for (const QFileInfo& file : taken.entryInfoList(QDir::Files | QDir::NoDotAndDotDot))
        QFile::rename(file.absoluteFilePath(), dir + QLatin1Char('/') + file.fileName());
    // The keys are paths under .taken that the move has made stale; readNewRecords enters each
    // file anew when it takes it again.
    _fileSlots.clear();
}

// For SQLite, a null pointer means that the file does not exist, and an exception that it exists
// but cannot be opened. runPass handles the two differently.
KDbConnectionPtr KApmDbWriter::openConnection()
{
    if (!_config.getDbType().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive)) {
        // Settings are read and the KDb rebuilt in each pass, so a changed host or password is
        // picked up without a restart.
        const KovoServerInfo info(_config.getInstallDir(), QString());
        KApmDbInitData settings(info);
        delete _db;
        // Cleared before new, so that an exception from the KDb constructor does not leave a
        // dangling pointer to be deleted again.
        _db = nullptr;
        _db = new KDb(&settings);
        return _db->getTemporaryConnection();
    }
    const KovoDbSQliteInfo files(_config.getInstallDir());
    QSqlDatabase handle = files.connectionIfExists(KovoDbSQliteInfo::APM, QStringLiteral("KStatisticsDbWriter::APM"));
    if (!handle.isValid())
        return KDbConnectionPtr();
    // runPass looks for "connect" in this text to decide on the one-minute wait; other wording
    // would lose that wait.
    if (!handle.isOpen() && !handle.open())
        throw KException(QStringLiteral("Cannot connect to the URL Scope database: %1").arg(handle.lastError().text()));
    KDbConnectionPtr conn(new KDbConnection(handle), true);
    KSafeSqlQuery pragma(conn->getDatabase(), true);
    // The GUI reads the same file, kept in the rollback-journal mode: only a
    // full sync keeps it whole across a power loss or a system crash there.
    pragma.exec(QStringLiteral("pragma synchronous = full"));
    // Asks SQLite to hold temporary tables in memory, among them the keep tables of
    // doCleanupDbTable.
    pragma.exec(QStringLiteral("pragma temp_store = memory"));
    return conn;
}

// A KException ends the pass but not the thread. Slots not yet taken out of _pending stay there
// for the next pass.
void KApmDbWriter::runPass()
{
    // 1.
    const qint64 now = _now();
    const quint32 nowUnsigned = quint32(quint64(now));
    try {
        // 2.
        const bool sqlite = _config.getDbType().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive);
        KDbConnectionPtr conn = openConnection();
        if (sqlite && !conn) {
            // Returns before readNewRecords, so the dumps stay untouched in the shared folder
            // until there is a database for them.
            kDebugNotice(APM_LOG) << "URL Scope sqlite database does not exist. Will check again in 1 minute..";
            pause(kRetryWaitSeconds);
            return;
        }
        // 3.
        if (_firstPass) {
            // Cleared before the attempt, so it is made once here; doProcessEntries asks for the
            // same entry again before it writes. The entry's fixed id 1 should be claimed before
            // the database gives that number to an ordinary resource.
            _firstPass = false;
            if (conn)
                getOrCreateResourceId(conn, otherRequestKey(), false, -1, QByteArray());
        }
        // 4.
        _pending.aggregateAnotherList(readNewRecords());
        // 5.
        kDebug3(APM_LOG) << _pending.toString();
        // 6.
        if (!_pending.isEmpty()) {
            // The slots stay in _pending and their files in .taken, so a later pass with a
            // connection can still write them.
            if (!conn) {
                kDebugWarning(APM_LOG) << "KStatisticsDbWriter: received NULL connection!";
            } else {
                // Start of the slot still being filled: at 1000 with an interval of 60 it is 1000
                // - 40 = 960. Slot 900 is written now, while slot 960 waits, since more records
                // for it may still arrive. The clock was read before the files, so a slot that
                // ends meanwhile waits for the next pass.
                const quint32 currentSlot = nowUnsigned - nowUnsigned % quint32(_dailyInterval);
                // The break needs getFromTimes to give the slots in ascending order; a later slot
                // placed first would hold back finished ones behind it.
                for (qint64 slot : _pending.getFromTimes()) {
                    if (slot >= qint64(currentSlot))
                        break;
                    // Write first, release after: if the files went first, a stop in between would
                    // lose the slot's records.
                    doProcessEntries(conn, _pending.takeByFromTime(slot));
                    releaseFilesOf(slot);
                }
            }
        }
        // 7.
        if (now - _lastCleanup > kCleanupEverySeconds) {
            // Moved on even without a connection, so the next try comes only after another full
            // interval.
            _lastCleanup = now;
            if (conn)
                doCleanupDb(conn);
        }
    } catch (const KException& e) {
        const QString text = QString::fromUtf8(e.what());
        kDebugError(APM_LOG) << "KApmDbWriter:: exception caught:" << text;
        // Connection trouble is told from other errors by the message text alone; after anything
        // else, the next pass follows run's ordinary rest.
        if (text.toLower().contains(QLatin1String("connect"))) {
            kDebugError(APM_LOG) << "Will retry in 60 seconds...";
            pause(kRetryWaitSeconds);
        }
    }
}

// Crosses the slot off each taken file that held it. A file with slots 900 and 960 is rewritten
// without 900 after the first call and deleted after the second.
void KApmDbWriter::releaseFilesOf(qint64 slot)
{
    for (auto it = _fileSlots.begin(); it != _fileSlots.end();) {
        if (!it->remove(slot)) {
            ++it;
        } else if (it->isEmpty()) {
            QFile::remove(it.key());
            // erase returns the next entry, so this branch must not advance the iterator itself.
            it = _fileSlots.erase(it);
        } else {
            // Read again after a stop, the file must not bring this slot's
            // records a second time.
            dropSlotFromFile(it.key(), slot);
            ++it;
        }
    }
}

// Decodes a taken file, drops one slot and writes the rest back. The caller has checked that the
// file still has another slot, and otherwise deletes it instead.
void KApmDbWriter::dropSlotFromFile(const QString& path, qint64 slot)
{
    QByteArray content;
    if (!readDumpFile(path, content)) {
        kDebugWarning(APM_LOG) << "Cannot read" << path << QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    KApmAggregatedRecordsList rest;
    rest.fromByteArray(content);
    // Called only to remove the slot from the list; the returned records are thrown away.
    rest.takeByFromTime(slot);
    // Whole or not at all: a stop in between leaves the old file.
    QSaveFile shorter(path);
    if (!shorter.open(QIODevice::WriteOnly) || shorter.write(rest.toByteArray()) < 0 || !shorter.commit())
        kDebugWarning(APM_LOG) << "Cannot take the written slot" << slot << "out of" << path << shorter.errorString();
}

// Returns the merged records of the files taken in this pass. An error on one file ends the
// reading, but the records gathered before it are still returned: their files have already left
// the folder and would not be seen again until a restart.
KApmAggregatedRecordsList KApmDbWriter::readNewRecords()
{
    // Outlives the call, so a lasting error is logged once and not at each pass. The next file
    // taken successfully clears it.
    static bool reportedError = false;
    KApmAggregatedRecordsList gathered;
    // 1.
    const QString dirPath = _config.getUrlScopeDataDir();
    // Never the working directory in place of a missing setting.
    if (dirPath.isEmpty() || !QFileInfo(dirPath).isAbsolute())
        return gathered;
    QDir dir(dirPath);
    dir.setNameFilters({QStringLiteral("*.kurlscp")});
    const QStringList entries = dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    QStringList names;
    for (const QString& name : entries)
        if (name.endsWith(QLatin1String(".kurlscp"), Qt::CaseInsensitive))
            names << name;
    // 2.
    kDebug2(APM_LOG) << "Found" << names.size() << "apm data files";
    const QString takenDir = dirPath + QLatin1Char('/') + QLatin1String(kTakenDir);
    // 3.
    for (const QString& name : names) {
        const QString path = dirPath + QLatin1Char('/') + name;
        QByteArray content;
        if (!readDumpFile(path, content)) {
            // Anything but a plain file at a dump's name is nobody's dump.
            if (errno == EPERM || errno == ELOOP) {
                KFileUtils::removeName(path);
                continue;
            }
            if (!reportedError) {
                reportedError = true;
                kDebugWarning(APM_LOG) << "Cannot read" << path << QString::fromLocal8Bit(std::strerror(errno));
            }
            return gathered;
        }
        // Out of the directory before use, so that no pass counts it twice;
        // removed only once its slots are written.
        const QString taken = takenDir + QLatin1Char('/') + name;
        // Comes after the read and before the merge. If it fails, the content just read is
        // dropped, because the file is still in the folder and a later pass reads it again.
        if (!ownFolder(takenDir) ||
            ::rename(QFile::encodeName(path).constData(), QFile::encodeName(taken).constData()) != 0) {
            if (!reportedError) {
                reportedError = true;
                kDebugWarning(APM_LOG) << "Cannot remove" << path << QString::fromLocal8Bit(std::strerror(errno));
            }
            return gathered;
        }
        reportedError = false;
        KApmAggregatedRecordsList decoded;
        decoded.fromByteArray(content);
        if (decoded.isEmpty()) {
            kDebug1(APM_LOG) << "No apm contents in" << path;
            // Without slots the file would get no entry in _fileSlots, and releaseFilesOf would
            // never delete it.
            QFile::remove(taken);
            continue;
        }
        kDebug3(APM_LOG) << "KApmDbWriter::readNewRecords aggregating\n"
                         << gathered.toString() << "\nwith\n"
                         << decoded.toString();
        gathered.aggregateAnotherList(decoded);
        kDebug3(APM_LOG) << "Got\n" << gathered.toString();
        // Uses the file's own slots and not the merged list's, so the file is held back only by
        // slots it contributed to.
        for (qint64 slot : decoded.getFromTimes())
            _fileSlots[taken].insert(slot);
    }
    return gathered;
}

// Writes one finished slot. KExceptions end here in the log, so a bad record or slot does not stop
// runPass from reaching the next.
void KApmDbWriter::doProcessEntries(KDbConnectionPtr conn, const KApmAggregatedUrlRecord::List_t& records)
{
    // 1.
    if (records.isEmpty())
        return;
    try {
        // 3.
        getOrCreateResourceId(conn, otherRequestKey(), false, -1, QByteArray());
    } catch (const KException& e) {
        // getOrCreateResourceId turns a KException from its first lookup or its insert into -1.
        // What arrives here comes from its second lookup, thrown inside its catch block.
        kDebugError(APM_LOG) << "Cannot write apm records to database:" << e.what();
        return;
    }
    // 4. One transaction per record; a record that fails is rolled back
    // alone and the slot's other records are still written.
    for (const KApmAggregatedUrlRecord& record : records) {
        try {
            KDbTransaction transaction(conn.Get());
            kDebug2(APM_LOG) << "Inserting" << record.toString() << "to the database";
            const KApmUrlRecord::RequestKey& key = record.getRequestKey();
            // Done within the transaction, so a dictionary entry made for a record that then fails
            // is rolled back with it.
            const qint64 resourceId =
                getOrCreateResourceId(conn, key.key, key.isRoute, record.getAppId(), record.getRequestUrl());
            // Covers both bad results, 0 for no id and -1 for an error. Throwing skips the commit.
            if (resourceId <= 0)
                throw KException(
                    QStringLiteral("no resource id for %1").arg(KApmAggregatedUrlRecord::keyText(key.key)));
            doUpdateRequestsTable(conn, QStringLiteral("urlscope_requests_daily"), record, resourceId);
            // The same record counts in all three tables. With the default intervals, the minute
            // at 93660 goes to the hour starting at 93600 and the day starting at 86400.
            doUpdateRequestsTable(conn, QStringLiteral("urlscope_requests_weekly"), withSlot(record, _weeklyInterval),
                                  resourceId);
            doUpdateRequestsTable(conn, QStringLiteral("urlscope_requests_monthly"), withSlot(record, _monthlyInterval),
                                  resourceId);
            updateOxlenReferences(conn, record.getOxlenReferences(), resourceId);
            transaction.commit();
        } catch (const KException& e) {
            // 5.
            kDebugError(APM_LOG) << "Cannot write apm records to database:" << e.what();
        }
    }
}

// Returns the dictionary id of a key within an application: above 0 on success, 0 when no usable
// id was found, -1 after a logged error. It inserts only when the lookup misses, and finds keys by
// their SHA-1 digest rather than by their text.
qint64 KApmDbWriter::getOrCreateResourceId(KDbConnectionPtr conn, const QByteArray& resource, bool isRoute,
                                           qint32 appId, const QByteArray& example)
{
    const bool other = resource == otherRequestKey();
    // The other key has one entry for all applications, always id 1.
    const qint32 entryAppId = other ? -1 : appId;
    // 1.
    const QByteArray digest = QCryptographicHash::hash(resource, QCryptographicHash::Sha1);
    // After a duplicate, a locking read: inside a transaction a plain one
    // keeps seeing the snapshot taken before the other node's commit.
    auto lookup = [&](bool latest) -> qint64 {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral("SELECT id from urlscope_resources_dictionary where resource_hash = "
                                     ":resource_hash and app_id = :app_id") +
                      (latest && !conn->isSQlite() ? QStringLiteral(" LOCK IN SHARE MODE") : QString()));
        query.bindValue(QStringLiteral(":resource_hash"), digest);
        query.bindValue(QStringLiteral(":app_id"), entryAppId);
        query.execWithRetries(APM_LOG, kRetries);
        return query.next() ? query.value(0).toLongLong() : 0;
    };
    try {
        // 2.
        const qint64 found = lookup(false);
        if (found > 0)
            return found;
        // 3.
        KSafeSqlQuery insert(conn->getDatabase(), true);
        insert.prepare(QStringLiteral("INSERT INTO urlscope_resources_dictionary (id, resource_hash, resource_string, "
                                      "resource_string_example, app_id, resource_type) VALUES (:resource_id, "
                                      ":resource_hash, :resource_string, :resource_string_example, :app_id, "
                                      ":resource_type)"));
        // A null id leaves the numbering to the database.
        insert.bindValue(QStringLiteral(":resource_id"), other ? QVariant(qint64(1)) : QVariant(QVariant::LongLong));
        insert.bindValue(QStringLiteral(":resource_hash"), digest);
        insert.bindValue(QStringLiteral(":resource_string"), KApmAggregatedUrlRecord::keyText(resource));
        insert.bindValue(QStringLiteral(":resource_string_example"),
                         other ? QString(QLatin1String("")) : KApmAggregatedUrlRecord::keyText(example));
        insert.bindValue(QStringLiteral(":app_id"), entryAppId);
        insert.bindValue(QStringLiteral(":resource_type"), other ? 0 : (isRoute ? 2 : 1));
        insert.execWithRetries(APM_LOG, kRetries);
        // 4.
        kDebug1(APM_LOG) << "Created new resource" << KApmAggregatedUrlRecord::keyText(resource)
                         << "example:" << KApmAggregatedUrlRecord::keyText(example);
        // 5.
        const qint64 id = insert.lastInsertId().toLongLong();
        // An id that the driver cannot report converts to 0, which doProcessEntries treats as a
        // failure.
        return id >= 1 ? id : 0;
    } catch (const KException& e) {
        const QString text = QString::fromUtf8(e.what());
        // MySQL says "Duplicate entry" and SQLite "UNIQUE constraint failed". The message text is
        // all that tells a lost race from a real error here.
        if (containsText(text, "Duplicate entry") || containsText(text, "unique")) {
            // Another node made the entry at the same moment.
            return lookup(true);
        }
        kDebugError(APM_LOG) << "KApmDbWriter::getOrCreateResourceId:" << text;
        return -1;
    }
}

// Loads this node's row for the slot, merges the record into it and writes the result back;
// without such a row the record is written as it is.
qint64 KApmDbWriter::doUpdateRequestsTable(KDbConnectionPtr conn, const QString& table,
                                           const KApmAggregatedUrlRecord& record, qint64 resourceId)
{
    qint64 rowId = -1;
    KApmAggregatedUrlRecord existing = getExistingRecord(conn, table, record.getRequestKey().key, record.getFromTime(),
                                                         record.getUntilTime(), resourceId, rowId);
    // getExistingRecord signals "no row" by a record with an empty key.
    if (!existing.getRequestKey().key.isEmpty()) {
        existing.aggregateRecord(record);
        const qint64 written = insertOrUpdateRecord(conn, table, existing, resourceId, rowId);
        kDebug2(APM_LOG) << table + QStringLiteral(": Aggregated APM record") << written << "of"
                         << KApmAggregatedUrlRecord::keyText(record.getRequestKey().key);
        return written;
    }
    kDebug2(APM_LOG) << table + QStringLiteral(": Creating new APM record") << record.getFromTime() << "for"
                     << KApmAggregatedUrlRecord::keyText(record.getRequestKey().key);
    return insertOrUpdateRecord(conn, table, record, resourceId, -1);
}

// Both slot bounds must match, so after an interval is changed in url_scope.ini, rows with another
// slot length are not taken for the same slot.
KApmAggregatedUrlRecord KApmDbWriter::getExistingRecord(KDbConnectionPtr conn, const QString& table, const QByteArray&,
                                                        qint64 fromTime, qint64 untilTime, qint64 resourceId,
                                                        qint64& rowId) const
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("SELECT t.*, d.resource_string AS resource_string, d.resource_type AS resource_type "
                                 "FROM %1 t JOIN urlscope_resources_dictionary d ON t.resource_id = d.id "
                                 "WHERE d.id = :resource_id AND t.from_time = :from_time AND t.until_time = "
                                 ":until_time AND t.node_id = :node_id")
                      .arg(table));
    query.bindValue(QStringLiteral(":resource_id"), resourceId);
    query.bindValue(QStringLiteral(":from_time"), fromTime);
    query.bindValue(QStringLiteral(":until_time"), untilTime);
    // Nodes sharing the schema keep separate rows, so one node does not merge into totals that
    // another is writing.
    query.bindValue(QStringLiteral(":node_id"), _config.getNodeId());
    query.execWithRetries(APM_LOG, kRetries);
    KApmAggregatedUrlRecord record;
    rowId = -1;
    if (!query.next())
        return record;
    const QSqlRecord row = query.record();
    record.setFromTime(row.value(QStringLiteral("from_time")).toLongLong());
    record.setUntilTime(row.value(QStringLiteral("until_time")).toLongLong());
    record.setMemoryAvgUsage(row.value(QStringLiteral("avg_memory")).toLongLong());
    record.setMemoryMaxUsage(row.value(QStringLiteral("max_memory")).toLongLong());
    record.setRequestAvgTime(row.value(QStringLiteral("avg_time")).toLongLong());
    record.setRequestMaxTime(row.value(QStringLiteral("max_time")).toLongLong());
    record.setRequestMinTime(row.value(QStringLiteral("min_time")).toLongLong());
    KApmUrlRecord::RequestKey key;
    key.key = row.value(QStringLiteral("resource_string")).toString().toUtf8();
    key.isRoute = row.value(QStringLiteral("resource_type")).toInt() != 0;
    record.setRequestKey(key);
    record.setSamples(row.value(QStringLiteral("samples")).toInt());
    rowId = row.value(QStringLiteral("id")).toLongLong();
    return record;
}

// Stores the values as final totals: merging was done before, so an existing row is overwritten
// and nothing is added up in SQL. This needs a unique key on the table that identifies the row;
// without one, each call would add another.
qint64 KApmDbWriter::insertOrUpdateRecord(KDbConnectionPtr conn, const QString& table,
                                          const KApmAggregatedUrlRecord& record, qint64 resourceId, qint64)
{
    // 1.
    if (record.getSamples() < 1)
        kDebugError(APM_LOG) << "No samples found for" << record.toString();
    // 2.
    const QString columns = QStringLiteral("(resource_id, from_time, until_time, samples, min_time, max_time, "
                                           "avg_time, max_memory, avg_memory, app_id, node_id) VALUES (:resource_id, "
                                           ":from_time, :until_time, :samples, :min_time, :max_time, :avg_time, "
                                           ":max_memory, :avg_memory, :app_id, :node_id)");
    const bool sqlite = conn->isSQlite();
    // REPLACE deletes the clashing SQLite row and inserts a new one, whereas the MySQL form
    // updates the row in place and leaves its other columns alone.
    QString statement =
        (sqlite ? QStringLiteral("REPLACE INTO %1 ") : QStringLiteral("INSERT INTO %1 ")).arg(table) + columns;
    if (!sqlite)
        statement += QStringLiteral(" ON DUPLICATE KEY UPDATE samples = :samples_update, min_time = :min_time_update, "
                                    "max_time = :max_time_update, avg_time = :avg_time_update, max_memory = "
                                    ":max_memory_update, avg_memory = :avg_memory_update");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    // 3.
    query.bindValue(QStringLiteral(":resource_id"), resourceId);
    query.bindValue(QStringLiteral(":from_time"), record.getFromTime());
    query.bindValue(QStringLiteral(":until_time"), record.getUntilTime());
    query.bindValue(QStringLiteral(":app_id"), record.getAppId());
    query.bindValue(QStringLiteral(":node_id"), _config.getNodeId());
    // One list feeds the insert and the update placeholders, so both halves of the MySQL statement
    // get the same values. A further measured column needs an entry here, in the column list and
    // in the update clause.
    const QList<QPair<const char*, QVariant>> values = {
        {"samples", record.getSamples()},           {"min_time", record.getRequestMinTime()},
        {"max_time", record.getRequestMaxTime()},   {"avg_time", record.getRequestAvgTime()},
        {"max_memory", record.getMemoryMaxUsage()}, {"avg_memory", record.getMemoryAvgUsage()},
    };
    for (const auto& value : values) {
        query.bindValue(QStringLiteral(":%1").arg(QLatin1String(value.first)), value.second);
        if (!sqlite)
            query.bindValue(QStringLiteral(":%1_update").arg(QLatin1String(value.first)), value.second);
    }
    // 4.
    query.execWithRetries(APM_LOG, kRetries);
    return query.lastInsertId().toLongLong();
}

// Stores a record's references in one statement. IGNORE passes over a row that would break a
// unique key, so a repeated reference does not fail the whole record.
void KApmDbWriter::updateOxlenReferences(KDbConnectionPtr conn, const KReqbar::OxlenReferencesList_t& refs,
                                         qint64 resourceId)
{
    // 1.
    if (refs.isEmpty()) {
        // An empty list must leave here, since VALUES without a tuple is a syntax error.
        kDebug1(APM_LOG) << "No new oxlen dumps for resources id" << resourceId;
        return;
    }
    // 2. Numbers only, so the tuples are safe to write into the text.
    QStringList tuples;
    // The order follows the column list below: id 7, start 100, resource 5 and tag 3 become "(7,
    // 100, 5, 3)".
    for (const KReqbar::OxlenReference& ref : refs)
        tuples << QStringLiteral("(%1, %2, %3, %4)").arg(ref.id).arg(ref.startTime).arg(resourceId).arg(ref.timeTag);
    const QString statement =
        QStringLiteral("%1 INTO urlscope_oxlen_requests (oxlen_request_id, oxlen_request_time, resource_id, time_tag) "
                       "VALUES %2")
            .arg(conn->isSQlite() ? QStringLiteral("INSERT OR IGNORE") : QStringLiteral("INSERT IGNORE"),
                 tuples.join(QStringLiteral(", ")));
    // 3.
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.exec(statement);
}

// doCleanupDbTable catches KException itself, so trouble with one table does not keep the next
// from being trimmed.
void KApmDbWriter::doCleanupDb(KDbConnectionPtr conn)
{
    doCleanupDbTable(conn, QStringLiteral("urlscope_requests_daily"));
    doCleanupDbTable(conn, QStringLiteral("urlscope_requests_weekly"));
    doCleanupDbTable(conn, QStringLiteral("urlscope_requests_monthly"));
}

// Trims slots older than the table's second newest start. With starts 900, 840 and 780 the limit
// is 840, so only 780 is considered and the two newest slots stay whole. Slots of 30 rows or fewer
// are left alone.
void KApmDbWriter::doCleanupDbTable(KDbConnectionPtr conn, const QString& table)
{
    // 1.
    qint64 keepLimit = 0;
    {
        // With a plain QSqlQuery a failed exec returns false, rows stays 0 and the table is left
        // for a later cleanup. The enclosing block ends the query before the table is changed.
        QSqlQuery newest(conn->getDatabase());
        int rows = 0;
        if (newest.exec(QStringLiteral("SELECT from_time from %1 group by from_time order by from_time DESC limit 2")
                            .arg(table))) {
            while (newest.next()) {
                if (++rows == 2)
                    keepLimit = newest.value(0).toLongLong();
            }
        }
        // 2.
        if (rows < 2 || keepLimit == 0) {
            kDebug1(APM_LOG) << "KApmDbWriter::doCleanupDb: cannot find max from time to keep";
            return;
        }
    }
    try {
        // 3.
        QStringList slots;
        {
            // The slots are copied to a list and the select is closed before rows are deleted, so
            // no delete runs under an open cursor on the same table.
            KSafeSqlQuery select(conn->getDatabase(), true);
            select.exec(QStringLiteral("SELECT from_time, count(*) from %1 where from_time < %2 group by from_time "
                                       "having count(*) > %3")
                            .arg(table)
                            .arg(keepLimit)
                            .arg(kKeepRows));
            while (select.next())
                slots << QString::number(select.value(0).toLongLong());
        }
        // 4.
        for (const QString& slot : slots) {
            const QString keep = QStringLiteral("apm_temp_rows_to_keep_%1_%2").arg(table, slot);
            // A keep table of an earlier cleanup on this connection holds old ids.
            KSafeSqlQuery(conn->getDatabase(), true)
                .exec((conn->isSQlite() ? QStringLiteral("DROP TABLE IF EXISTS %1")
                                        : QStringLiteral("DROP TEMPORARY TABLE IF EXISTS %1"))
                          .arg(keep));
            // NOT NULL matters to the final DELETE: a single NULL in the list would make NOT IN
            // true for no row. The primary key lets several rankings offer the same row and still
            // store it once.
            KSafeSqlQuery(conn->getDatabase(), true)
                .exec(QStringLiteral("create temporary table %1 (id INTEGER NOT NULL PRIMARY KEY)").arg(keep));
            {
                KDbTransaction transaction(conn.Get());
                KSafeSqlQuery maxima(conn->getDatabase(), true);
                maxima.exec(QStringLiteral("SELECT max(samples), max(avg_time), max(avg_memory) from %1 where "
                                           "from_time = %2")
                                .arg(table, slot));
                // An aggregate without GROUP BY yields one row even for an empty slot, so a
                // missing row means that the query itself went wrong.
                if (!maxima.next())
                    throw KException(QStringLiteral("no maxima for slot %1 of %2").arg(slot, table));
                // Each bound is its column's own maximum, so for whole numbers the "<=" test
                // passes every non-null value; the ORDER BY and the limit do the choosing.
                const qint64 bounds[3] = {maxima.value(0).toLongLong(), maxima.value(1).toLongLong(),
                                          maxima.value(2).toLongLong()};
                const char* const columns[3] = {"samples", "avg_time", "avg_memory"};
                for (int i = 0; i < 3; ++i) {
                    // Adds the slot's 30 highest rows by one column. Of 100 rows, if samples and
                    // avg_time pick the same 30 and avg_memory picks 30 others, 60 are kept and 40
                    // deleted.
                    KSafeSqlQuery(conn->getDatabase(), true)
                        .exec(QStringLiteral("REPLACE INTO %1 (id) SELECT id from %2 where from_time = %3 and %4 <= "
                                             "%5 order by %4 DESC limit %6")
                                  .arg(keep, table, slot, QLatin1String(columns[i]))
                                  .arg(bounds[i])
                                  .arg(kKeepRows));
                }
                // Must follow all three rankings, since a row not yet in the keep table is
                // deleted. Without the from_time condition, rows of other slots would go too, as
                // their ids are not in the list.
                KSafeSqlQuery(conn->getDatabase(), true)
                    .execWithRetries(QStringLiteral("DELETE from %1 WHERE from_time = %2 AND id NOT IN (SELECT id "
                                                    "from %3)")
                                         .arg(table, slot, keep),
                                     APM_LOG, kRetries);
                transaction.commit();
            }
        }
    } catch (const KException& e) {
        // 5.
        kDebugError(APM_LOG) << "KApmDbWriter::doCleanupDb:" << e.what();
    }
}
