#ifndef KAPMDBWRITER_H
#define KAPMDBWRITER_H

#include "KApmAggregatedRecordsList.h"
#include "KDConfig.h"
#include "KDbConnectionPtr.h"
#include "KThread.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <atomic>
#include <functional>

class KDb;

/// The thread that moves the per-URL statistics dump files ("*.kurlscp") of
/// the URL Scope data directory into the "urlscope_*" tables: records are
/// merged in memory until their daily slot is over, then written to the
/// daily, weekly and monthly tables, one transaction per record. Once a
/// minute it trims old slots to their top rows.
///
/// A file read is moved into the directory's ".taken" folder and removed
/// when the last slot it fed has been written, so a stop or a reload loses
/// no slot still pending: the next writer reads those files again.
class KApmDbWriter : public KThread
{
public:
    explicit KApmDbWriter(const KDConfig& config);
    ~KApmDbWriter() override;

    void run() override;
    void stop();
    void signalStop() { _stopRequested = true; }

    /// Puts the files of the ".taken" folder back for reading; run() calls it first.
    void recoverTakenFiles();
    /// One pass of the loop without its rest between passes.
    void runPass();

    KApmAggregatedRecordsList readNewRecords();
    void doProcessEntries(KDbConnectionPtr conn, const KApmAggregatedUrlRecord::List_t& records);
    qint64 getOrCreateResourceId(KDbConnectionPtr conn, const QByteArray& resource, bool isRoute, qint32 appId,
                                 const QByteArray& example);
    qint64 doUpdateRequestsTable(KDbConnectionPtr conn, const QString& table, const KApmAggregatedUrlRecord& record,
                                 qint64 resourceId);
    KApmAggregatedUrlRecord getExistingRecord(KDbConnectionPtr conn, const QString& table, const QByteArray& key,
                                              qint64 fromTime, qint64 untilTime, qint64 resourceId,
                                              qint64& rowId) const;
    qint64 insertOrUpdateRecord(KDbConnectionPtr conn, const QString& table, const KApmAggregatedUrlRecord& record,
                                qint64 resourceId, qint64 rowId);
    void updateOxlenReferences(KDbConnectionPtr conn, const KReqbar::OxlenReferencesList_t& refs, qint64 resourceId);
    void doCleanupDb(KDbConnectionPtr conn);
    void doCleanupDbTable(KDbConnectionPtr conn, const QString& table);

    /// The connection of a pass: the cluster's schema, or the installation's
    /// "urlscope.db" (null when that file does not exist yet).
    KDbConnectionPtr openConnection();

    int dailyInterval() const { return _dailyInterval; }
    int weeklyInterval() const { return _weeklyInterval; }
    int monthlyInterval() const { return _monthlyInterval; }
    const KApmAggregatedRecordsList& pending() const { return _pending; }

    /// Tests set the clock (Unix seconds) and the pauses.
    void setClock(std::function<qint64()> now) { _now = std::move(now); }
    void setSleeper(std::function<void(int ms)> sleeper) { _sleep = std::move(sleeper); }

    static const char* otherRequestKey() { return "APM_OTHER_REQUEST_KEY"; }

private:
    KApmDbWriter(const KApmDbWriter&) = delete;
    KApmDbWriter& operator=(const KApmDbWriter&) = delete;

    void pause(int seconds);
    /// Removes the taken files that no pending slot needs any more, and
    /// takes the written slot out of the files that still feed others.
    void releaseFilesOf(qint64 slot);
    /// Rewrites a taken file without the records of a written slot.
    void dropSlotFromFile(const QString& path, qint64 slot);

    std::atomic<bool> _stopRequested;
    KDb* _db;
    KDConfig _config;
    int _dailyInterval;
    int _weeklyInterval;
    int _monthlyInterval;

    // The state of run(), kept here so that a pass can be driven alone.
    qint64 _lastCleanup = 0;
    bool _firstPass = true;
    KApmAggregatedRecordsList _pending;
    /// The pending slots each taken file fed.
    QMap<QString, QSet<qint64>> _fileSlots;

    std::function<qint64()> _now;
    std::function<void(int)> _sleep;
};

#endif // KAPMDBWRITER_H
