/*
 * Runs a thread that turns finished jobs into insights statistics. run() wakes once a second and,
 * when an interval has gone by and insights are enabled and writable, calls analyzeHistory(). That
 * takes the pulse lock, works out from the latest-update mark which span is still due and hands it
 * to analyzeWindows(). There each window of at most a day is computed under jqPulseMutex, written,
 * and only then passed by the mark, so an unfinished span is left for a later pass. Database
 * connections are opened by name and removed with their scope.
 */
#include "JqStatsReporter.h"

#include "JQMutexLocker.h"
#include "JqDb.h"
#include "JqInsightsDb.h"
#include "JqStoreConfig.h"
#include "JqStoreHelpers.h"
#include "KDaemonUsers.h"
#include "KException.h"
#include "KMysqlDbLock.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"

#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

QMutex jqPulseMutex(QMutex::Recursive);

namespace
{
const int kPulseMutexMs = 10000;
const qint64 kDaySeconds = 86400;

const JqStoreConfig& directives()
{
    if (const JqStoreConfig* config = JqStoreConfig::instance())
        return *config;
    throw KException(QStringLiteral("The job queue configuration is not loaded"));
}

/// Removes a named connection when it goes, after its last user.
class NamedConnection
{
public:
    // A QSqlDatabase may be used only in the thread that created it, so the connection is opened
    // where it is needed. Declare queries on db() after this object, so that they are gone before
    // the name is removed.
    NamedConnection(KovoDB::DB_NAME id, const QString& name) : _name(name), _db(JqInsightsDb::open(id, name)) {}
    ~NamedConnection()
    {
        // The handle must be let go first: removeDatabase() warns that the connection is still in
        // use while one is left.
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_name);
    }
    QSqlDatabase& db() { return _db; }

private:
    QString _name;
    QSqlDatabase _db;
};

/// The name of user `uid` for the log; its number when it has none.
QString userName(uid_t uid)
{
    const QString name = KDaemonUsers::userName(uid);
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid) : name;
}
} // namespace

JqStatsReporter::JqStatsReporter(KDebug::StreamId log)
    : _log(log), _stop(false), _lastCheck(0), _firstJobExists(false), _firstRun(true), _interval(60), _enabled(true),
      _retroDays(30)
{
    // Dated one interval back, the check falls due at run()'s first look, about a second after the
    // start.
    _lastCheck = JqDb::getTime().toSecsSinceEpoch() - statsInterval();
    createInsightsTables();
    // From now on job creation records each application's first job.
    JqDb::setFirstJobReporter([](int app, const QDateTime& time) { JqInsightsDb::setFirstJobTimestamp(app, time, false); });
    KLOG(_log, KDebug::KDBG1) << "JqStatsReporter available databases:"
                              << QStringLiteral("(%1)").arg(QSqlDatabase::drivers().join(QStringLiteral(", ")));
}

QString JqStatsReporter::whyNoInsights()
{
    const JqStoreConfig& config = directives();
    const uid_t self = ::geteuid();
    // Root can write whoever owns the file, and another database has no local file to own, so
    // neither gives a reason.
    if (self == 0 || !config.dbType().contains(QLatin1String("sqlite"), Qt::CaseInsensitive))
        return QString();
    // On a single server the insights share statistics.db with the daemons
    // that file the node's statistics: a taskd of a user of its own (one
    // the installation's daemon users declare for it) can write neither that
    // file nor a journal beside it in var/db, which stay the owner's.
    const KovoServerInfo info(config.installDir(), QString());
    const QString file =
        KovoServerInfo::sqliteDbFile(info.getDbDir(), KovoDB::getSqliteDbFileName(KovoDB::JOBQUEUE_INSIGHTS));
    QString owned = file;
    struct stat at;
    // lstat() judges a symbolic link by the link's own owner, not its target's. An error other
    // than a missing entry gives no reason, so writing is tried.
    if (::lstat(QFile::encodeName(file).constData(), &at) != 0) {
        if (errno != ENOENT)
            return QString();
        // Made at the start by whoever may make files in its folder.
        owned = info.getDbDir();
        if (::lstat(QFile::encodeName(owned).constData(), &at) != 0)
            return QString();
    }
    if (at.st_uid == self)
        return QString();
    return QStringLiteral("Job queue insights are not written: %1 is %2's, and taskd runs as %3")
        .arg(owned, userName(at.st_uid), userName(self));
}

bool JqStatsReporter::writesInsights()
{
    QString reason;
    try {
        reason = whyNoInsights();
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqStatsReporter:" << e.what();
    }
    // Said once for as long as it holds: the passes that follow are skipped.
    if (reason != _noInsightsReason && !reason.isEmpty())
        KLOG(_log, KDebug::KNOTICE) << reason;
    // The empty reason is stored too, so that a reason which comes back after writing was possible
    // is logged again.
    _noInsightsReason = reason;
    return reason.isEmpty();
}

void JqStatsReporter::createInsightsTables()
{
    // A node whose install step laid out no statistics file: opening it would
    // make an empty file, and every read of the insights would fail on it.
    try {
        const JqStoreConfig& config = directives();
        // whyNoInsights() is also empty for other databases, so the SQLite test is needed here as
        // well.
        if (!config.dbType().contains(QLatin1String("sqlite"), Qt::CaseInsensitive) || !whyNoInsights().isEmpty())
            return;
        const KovoServerInfo info(config.installDir(), QString());
        KovoDbSQliteInfo(config.installDir())
            .createDbIfNotExists(KovoDbSQliteInfo::STATISTICS, info.getHttpdUid(), info.getHttpdGid());
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "Cannot create the insights tables:" << e.what();
    }
}

JqStatsReporter::~JqStatsReporter()
{
    shutdown();
}

void JqStatsReporter::shutdown()
{
    // The flag is read only between passes: the wait lasts for the rest of a one-second sleep or
    // until the pass under way has ended.
    _stop = true;
    if (isRunning())
        wait();
}

int JqStatsReporter::statsInterval()
{
    try {
        const int value = directives().getNumValue("pulse.stats_interval");
        // An interval below one second would divide by zero.
        if (value > 0)
            _interval = value;
        else
            KLOG(_log, KDebug::KERROR) << "JqStatsReporter: invalid pulse.stats_interval" << value;
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqStatsReporter:" << e.what();
    }
    // Above zero in every case, as analyzeHistory() divides by it: the value just read, the last
    // good one or the initial 60.
    return _interval;
}

bool JqStatsReporter::pulseEnabled()
{
    try {
        // Assigned only when the read succeeds: a throw leaves the last good value, at first true.
        // retroAnalyzeDays() keeps its 30 in the same way.
        _enabled = directives().getBoolValue("pulse.enable");
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqStatsReporter:" << e.what();
    }
    return _enabled;
}

int JqStatsReporter::retroAnalyzeDays()
{
    try {
        _retroDays = directives().getNumValue("pulse.retro_analyze_days");
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqStatsReporter:" << e.what();
    }
    return _retroDays;
}

void JqStatsReporter::run()
{
    const int interval = statsInterval();
    bool upgradeChecked = false;
    if (writesInsights()) {
        checkUpgrade();
        upgradeChecked = true;
    }
    while (!_stop) {
        QThread::sleep(1);
        const QDateTime now = JqDb::getTime();
        if (now.toSecsSinceEpoch() - _lastCheck < interval)
            continue;
        // Moved before the tests below, so a pass skipped as disabled, not writable or without
        // jobs is tried again after a full interval, not a second later.
        _lastCheck = now.toSecsSinceEpoch();
        if (!pulseEnabled()) {
            KLOG(_log, KDebug::KDBG3) << "JqStatsReporter: insights is disabled";
            continue;
        }
        // A reload may have moved the store to where this user writes.
        if (!writesInsights()) {
            KLOG(_log, KDebug::KDBG3) << "JqStatsReporter: insights are not written";
            continue;
        }
        if (!upgradeChecked) {
            checkUpgrade();
            upgradeChecked = true;
        }
        KLOG(_log, KDebug::KDBG3) << "JqStatsReporter: checking time for insights";
        if (!_firstJobExists && JqInsightsDb::getFirstJobsTimestamps().isEmpty()) {
            KLOG(_log, KDebug::KDBG3) << "JqStatsReporter: not jobs yet...";
            continue;
        }
        _firstJobExists = true;
        analyzeHistory();
    }
}

// Takes first-job times from the job table when the daily statistics hold no row, so that the
// first pass of analyzeHistory() can start at the earliest of them.
void JqStatsReporter::checkUpgrade()
{
    // Stays false when the count fails: a table that cannot be read is not taken for an empty one.
    bool empty = false;
    {
        const QString name = QStringLiteral("JqDb::isInsightsDbEmpty");
        try {
            NamedConnection conn(KovoDB::JOBQUEUE_INSIGHTS, name);
            KSafeSqlQuery query(conn.db(), true);
            query.exec(QStringLiteral("select count(*) from jobqueue_executions_stats_daily"));
            empty = query.next() && query.value(0).toLongLong() == 0;
        } catch (const KException& e) {
            KLOG(_log, KDebug::KERROR) << "isInsightsDbEmpty:" << e.what();
        }
    }
    if (!empty)
        return;
    const int days = retroAnalyzeDays();
    KLOG(_log, KDebug::KDBG2) << "Insight DB is empty. Will try to analyze jobs history." << days << "days back..";
    const QDateTime min = JqDb::getTime().addDays(-days);
    QMap<int, QDateTime> firstJobs;
    {
        const QString name = QStringLiteral("JqDb::getFirstJobTimeAfter");
        try {
            NamedConnection conn(KovoDB::JOBQUEUE, name);
            KSafeSqlQuery query(conn.db(), true);
            // One row for each application: if jobs of application 5 ended at 10:00 and 12:00
            // within the span, it gets 10:00. An application with no job in the span is left out.
            query.prepare(QStringLiteral("select application_id, MIN(end_time) from jobqueue_job where end_time >= "
                                         ":min_time group by application_id"));
            query.bindValue(QStringLiteral(":min_time"), jqFormatDate(min));
            query.exec();
            while (query.next()) {
                const QVariant end = query.value(1);
                // The driver may return the time as a date or as text; SQLite has no date type of
                // its own.
                firstJobs.insert(query.value(0).toInt(), end.type() == QVariant::DateTime
                                                             ? end.toDateTime()
                                                             : jqParseDateFromDb(end.toString()));
            }
        } catch (const KException& e) {
            KLOG(_log, KDebug::KERROR) << "getFirstJobTimeAfter:" << e.what();
        }
    }
    if (firstJobs.isEmpty()) {
        KLOG(_log, KDebug::KDBG2) << "No relevant jobs..";
        return;
    }
    for (auto it = firstJobs.constBegin(); it != firstJobs.constEnd(); ++it) {
        KLOG(_log, KDebug::KDBG2) << "First relevant job for app" << it.key() << "is"
                                  << it.value().toString(Qt::ISODate);
        JqInsightsDb::setFirstJobTimestamp(it.key(), it.value(), false);
    }
}

void JqStatsReporter::analyzeHistory()
{
    const QDateTime now = JqDb::getTime();
    const int interval = statsInterval();
    // The seconds since the last interval boundary. With an interval of 60 and now at 1000, r is
    // 40, from is 900 and to is 960: the last complete interval, without the 40 seconds of the one
    // still running.
    const quint32 r = quint32(now.toSecsSinceEpoch()) % quint32(interval);
    QDateTime from = now.addSecs(-qint64(interval + r));
    const QDateTime to = now.addSecs(-qint64(r));

    const QString name = QStringLiteral("JqDb::getInsightStats");
    try {
        // Must be declared before the lock: the lock is then destroyed first, while its connection
        // is still open, and drops its handle before the name is removed.
        NamedConnection conn(KovoDB::STATISTICS, name);
        // The lock is held until the pass has written what it analysed and
        // moved the mark: no other node analyses the same interval meanwhile.
        KMysqlDbLock lock(_log);
        JqInsightsDb::acquirePulseLock(conn.db(), &lock);
        bool analyse = false;
        // The lock is not waited for: when another session has it, analyse stays false and the
        // pass ends below.
        if (!lock.isOk()) {
            KLOG(_log, KDebug::KWARNING) << "Insights: cannot lock pulse." << lock.lastError();
        } else {
            const QDateTime latest = JqInsightsDb::getPulseLatestUpdate(conn.db());
            if (latest.isValid()) {
                KLOG(_log, KDebug::KDBG2) << "Insights: latest update time is" << jqFormatDate(latest);
                // The mark is the start of the last interval analysed. With from at 900, a mark of
                // 900 means nothing is due, while a mark of 720 moves from back to 780, so that
                // 780 to 960 is analysed.
                if (latest.toSecsSinceEpoch() < from.toSecsSinceEpoch()) {
                    KLOG(_log, KDebug::KDBG2) << "Insights: latest update time should be updated. Will mark the run at"
                                              << jqFormatDate(from);
                    analyse = true;
                    // Intervals after the mark that a failed pass left behind
                    // are analysed again.
                    from = latest.addSecs(interval);
                }
            } else {
                KLOG(_log, KDebug::KDBG2)
                    << "Insights: latest update time does not exist. Will mark the first run at" << jqFormatDate(from);
                analyse = true;
            }
            if (analyse && _firstRun) {
                // Cleared only by a pass with something to analyse; one that found the lock taken
                // or the work done leaves the startup choice to a later pass.
                _firstRun = false;
                // At startup the stored statistics outrank the mark: collecting resumes one
                // interval after the newest stored time, else at the earliest first job, else the
                // retro-analysis days back.
                const QDateTime latestStored = JqInsightsDb::getLatestInsightsStatsFromTime(conn.db());
                if (latestStored.isValid()) {
                    from = latestStored.addSecs(interval);
                } else {
                    const QMap<int, QDateTime> firstJobs = JqInsightsDb::getFirstJobsTimestamps();
                    if (firstJobs.isEmpty()) {
                        const int days = retroAnalyzeDays();
                        KLOG(_log, KDebug::KDBG1)
                            << "Insights: (startup) will begin collecting data using pulse.retro_analyze_days:" << days;
                        from = now.addDays(-days);
                    } else {
                        QDateTime earliest = QDateTime::currentDateTime();
                        for (const QDateTime& v : firstJobs)
                            if (!(earliest < v))
                                earliest = v;
                        KLOG(_log, KDebug::KDBG1) << "Insights: (startup) first job timestamp is" << jqFormatDate(earliest);
                        from = earliest;
                    }
                }
                KLOG(_log, KDebug::KDBG1) << "Insights: (startup) will begin collecting data from" << jqFormatDate(from);
            }
        }
        if (!analyse) {
            KLOG(_log, KDebug::KDBG1) << "Pulse update for" << jqFormatDate(from) << "was already done";
            return;
        }
        analyzeWindows(from, to, interval, conn.db());
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqStatsReporter::analyzeHistory" << e.what();
    }
}

// markDb is the connection that holds the pulse lock and stays open for the whole pass; the
// entries go through a second one.
void JqStatsReporter::analyzeWindows(QDateTime s, const QDateTime& to, int interval, const QSqlDatabase& markDb)
{
    KLOG(_log, KDebug::KDBG2) << "Insights: will analyze data from" << jqFormatDate(s) << "until" << jqFormatDate(to);
    QDateTime e = s.addSecs(kDaySeconds);
    for (;;) {
        bool done = false;
        try {
            QList<JqInsightsStat> entries;
            bool complete = false;
            {
                JQMutexLocker pulse(&jqPulseMutex, _log, kPulseMutexMs);
                if (!pulse.isLocked()) {
                    KLOG(_log, KDebug::KDBG1) << "Failed to lock JQ Puluse Mutex";
                    return;
                }
                // Clips the last window. With s at 0 and to at 100000, the windows are 0 to 86400
                // and 86400 to 100000; s then becomes 172800, which is not below to, and the loop
                // ends.
                if (to < e)
                    e = to;
                KLOG(_log, KDebug::KDBG2) << "Insights: Analyzing pulse stats from" << jqFormatDate(s) << "until"
                                          << jqFormatDate(e);
                entries = JqInsightsDb::getInsightAveragesStats(s, e, interval, &complete);
            }
            // A complete window without entries counts as done, so the mark passes idle days. An
            // incomplete one leaves done false and is not written.
            if (complete && entries.isEmpty()) {
                KLOG(_log, KDebug::KDBG1) << "Insights: No stats to write to db.";
                done = true;
            } else if (complete) {
                // jqPulseMutex is already released, so the write does not hold the scheduler up.
                // The name must differ from that of analyzeHistory()'s connection, which is still
                // open.
                const QString name = QStringLiteral("JqDb::doWriteStats");
                try {
                    NamedConnection conn(KovoDB::STATISTICS, name);
                    done = JqInsightsDb::writeInsightsStats(conn.db(), entries);
                } catch (const KException& ex) {
                    KLOG(_log, KDebug::KERROR) << "doWriteStats:" << ex.what();
                }
            }
        } catch (const KException& ex) {
            KLOG(_log, KDebug::KERROR) << "JqStatsReporter::run" << ex.what();
        }
        // The mark moves past a window only once its entries are written; a
        // failed window and the ones after it wait for the next pass.
        if (!done)
            return;
        // The mark is the start of the window's last interval, not its end: a window ending at 960
        // with an interval of 60 stores 900, and the next pass goes on from 960.
        if (!JqInsightsDb::setPulseLatestUpdate(markDb, e.addSecs(-interval))) {
            KLOG(_log, KDebug::KERROR) << "JqStatsReporter::analyzeHistory: the latest update time was not stored";
            return;
        }
        s = s.addSecs(kDaySeconds);
        e = e.addSecs(kDaySeconds);
        if (!(s < to))
            return;
        QThread::msleep(100);
    }
}
