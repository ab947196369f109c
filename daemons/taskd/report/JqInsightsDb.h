#ifndef JQINSIGHTSDB_H
#define JQINSIGHTSDB_H

#include "JqInsightsStat.h"
#include "KovoDB.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtSql/QSqlDatabase>

class KMysqlDbLock;

/// The insights statistics in the database: the averages of the finished
/// jobs read from the job table, the daily, weekly and monthly period tables,
/// the latest-update mark, the pulse lock and the applications' first-job
/// times. Static members only; every log line goes to the job store's stream.
class JqInsightsDb
{
public:
    /// A named connection to one of the product's databases, with the job
    /// store's database settings (one MySQL schema in a cluster).
    static QSqlDatabase open(KovoDB::DB_NAME id, const QString& connectionName);

    /// Merges the entries into the three period tables, all in one
    /// transaction: false (and nothing written) when any part failed, so the
    /// caller can write the same entries again later. Sorts the list.
    static bool writeInsightsStats(QSqlDatabase& db, QList<JqInsightsStat>& stats);
    /// The latest from_time of the daily table; invalid when there is none.
    static QDateTime getLatestInsightsStatsFromTime(const QSqlDatabase& db);
    /// False when the mark could not be stored.
    static bool setPulseLatestUpdate(const QSqlDatabase& db, const QDateTime& time);
    static QDateTime getPulseLatestUpdate(const QSqlDatabase& db);
    static void acquirePulseLock(QSqlDatabase& db, KMysqlDbLock* lock);
    /// Without `force` an application's first recorded time never changes.
    /// False when the time could not be stored (callers that treat it as a
    /// hint ignore that).
    static bool setFirstJobTimestamp(int appId, const QDateTime& time, bool force);
    static QMap<int, QDateTime> getFirstJobsTimestamps();

    /// The entries of the jobs that ended in [from, until), by periods of the
    /// interval. Throws "Failed to lock database mutex!"; other failures are
    /// logged and give what was read, with `complete` set false.
    static QList<JqInsightsStat> getInsightAveragesStats(const QDateTime& from, const QDateTime& until, int interval,
                                                         bool* complete = nullptr);

private:
    JqInsightsDb() = delete;
};

#endif // JQINSIGHTSDB_H
