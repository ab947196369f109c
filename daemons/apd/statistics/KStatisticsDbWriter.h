#ifndef KSTATISTICSDBWRITER_H
#define KSTATISTICSDBWRITER_H

#include "BrowsersDictionaryItem.h"
#include "KDConfig.h"
#include "KDQueue.h"
#include "KDbConnectionPtr.h"
#include "KMutex.h"
#include "KStatisticsRecord.h"
#include "KThread.h"
#include "OsDictionaryItem.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <atomic>
#include <functional>

class KDb;
class KStatsInputLedger;
class KStatisticsRecordList;

/// The thread that merges the record lists of the statistics queue into the
/// "stats_daily", "stats_weekly" and "stats_monthly" tables, one transaction
/// per pass, and keeps the process-wide copies of the user-agent dictionaries.
class KStatisticsDbWriter : public KThread
{
public:
    /// With a ledger, the files behind each written entry are removed once
    /// its rows are committed.
    KStatisticsDbWriter(const KDConfig& config, KDQueue<QByteArray>* queue, KStatsInputLedger* ledger = nullptr);
    ~KStatisticsDbWriter() override;

    void run() override;
    /// Sets the stop flag and joins.
    void stop();
    void signalStop() { _stopRequested = true; }

    /// One pass of the loop (dictionary refresh, one batch).
    void runPass();
    /// Writes one batch in one transaction; false when it was rolled back.
    bool doProcessEntries(KDbConnectionPtr conn, const QList<QByteArray>& entries);
    void doUpdateStatsForTable(KDbConnectionPtr conn, const QString& table, const QList<KStatisticsRecordList>& lists,
                               qint64 batchTime, qint64 resolution);
    QList<KStatisticsRecord> doFetchRecordsFromDatabase(KDbConnectionPtr conn, const QString& table, qint64 fromTime);
    void doUpdateLowerResolutionTable(const QString& table, KDbConnectionPtr conn, const KStatisticsRecord& stored,
                                      const KStatisticsRecord& merged, qint64 resolution);
    void doInsertNewRecord(const QString& table, KDbConnectionPtr conn, const KStatisticsRecord& record,
                           qint64 resolution);
    void doUpdateRecord(KDbConnectionPtr conn, const QString& table, const KStatisticsRecord& record);
    void refreshBrowsersDictionary(KDbConnectionPtr conn);
    void refreshOsDictionary(KDbConnectionPtr conn);

    static QList<BrowsersDictionaryItem> getBrowsersDictionary();
    static QList<OsDictionaryItem> getOsDictionary();

    /// A row's identity inside a slot: the unique id with the namespace and
    /// the user module, so rows that differ only in those are kept apart.
    static QString rowIdentity(const KStatisticsRecord& record);

    qint64 dailyResolution() const;
    qint64 weeklyResolution() const;
    qint64 monthlyResolution() const;
    /// Batches kept after a failed write, waiting for their next attempt.
    int heldEntries() const { return _held.size(); }

    /// Tests replace the pauses (the 5 s after a failed refresh, the 100 ms
    /// per batch time, the back-off before a held batch is tried again).
    void setSleeper(std::function<void(int ms)> sleeper) { _sleep = std::move(sleeper); }

private:
    KStatisticsDbWriter(const KStatisticsDbWriter&) = delete;
    KStatisticsDbWriter& operator=(const KStatisticsDbWriter&) = delete;

    void sleepUnlessStopped(int ms);
    void holdFailedBatch(const QList<QByteArray>& batch, const QStringList& files);
    void removeInputFiles(const QStringList& files);

    std::atomic<bool> _stopRequested;
    KDQueue<QByteArray>* _queue;
    KStatsInputLedger* _ledger;
    KDb* _db;
    KDConfig _config;
    bool _refresh = true;
    /// A batch that could not be written, tried again with a growing pause
    /// instead of being dropped at the first error (an outage of the cluster
    /// database would otherwise lose every period it lasts).
    QList<QByteArray> _held;
    QStringList _heldFiles;
    int _heldFailures = 0;
    qint64 _heldRetryAt = 0;
    std::function<void(int)> _sleep;

    static QList<BrowsersDictionaryItem> _browsersDictionary;
    static KMutex _browsersDictionaryMutex;
    static QList<OsDictionaryItem> _osDictionary;
    static KMutex _osDictionaryMutex;
};

#endif // KSTATISTICSDBWRITER_H
