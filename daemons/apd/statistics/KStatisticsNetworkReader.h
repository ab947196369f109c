#ifndef KSTATISTICSNETWORKREADER_H
#define KSTATISTICSNETWORKREADER_H

#include "BrowsersDictionaryItem.h"
#include "KDQueue.h"
#include "KStatisticsRecordHelper.h"
#include "KStatisticsRecordList.h"
#include "KStatsAggregator.h"
#include "KThread.h"
#include "OsDictionaryItem.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>

class KDConfig;
class KStatsInputLedger;

/// The thread that collects the "*.kstat" files of the statistics directory,
/// stamps their records with this node and their period, classifies user
/// agents, aggregates per period and queues each finished period as one
/// serialized record list for the statistics database writer.
///
/// With a ledger, a file read is moved into the directory's ".taken"
/// folder and is removed by the writer once its rows are committed; files
/// left there by a stopped daemon are read again when the thread starts. A
/// file that does not decode whole is moved into "rejected" and kept.
class KStatisticsNetworkReader : public KThread
{
public:
    KStatisticsNetworkReader(const KDConfig& config, KDQueue<QByteArray>* queue, KStatsInputLedger* ledger = nullptr);
    ~KStatisticsNetworkReader() override;

    void run() override;
    void stop();
    void signalStop() { _stopRequested = true; }

    /// Puts back the files a previous reader took whose rows never reached
    /// the database. run() calls it first.
    void recoverTakenFiles();
    /// One pass of the loop.
    void runPass();
    /// One scan of the directory; true when the byte budget ended it or when
    /// `out` holds contents.
    bool doReadFiles(QList<QByteArray>& out, bool read);

    /// Tests set the clock (Unix seconds) and the pauses.
    void setClock(std::function<qint64()> now) { _now = std::move(now); }
    void setSleeper(std::function<void(int ms)> sleeper) { _sleep = std::move(sleeper); }
    void setByteBudget(qint64 bytes) { _byteBudget = bytes; }
    int pendingPeriods() const { return _aggregators.size(); }

    static const char* takenDirName() { return ".taken"; }
    static const char* rejectedDirName() { return "rejected"; }

private:
    KStatisticsNetworkReader(const KStatisticsNetworkReader&) = delete;
    KStatisticsNetworkReader& operator=(const KStatisticsNetworkReader&) = delete;

    bool fetchDictionaries();
    /// Removes the file, or moves it into the taken folder when a ledger
    /// will remove it later; returns the path it now has (empty when gone).
    QString consume(const QString& path);
    void reject(const QString& path, const QString& why);

    std::atomic<bool> _stopRequested;
    QByteArray _statsDir;
    KDQueue<QByteArray>* _queue;
    KStatsInputLedger* _ledger;
    qint64 _byteBudget;
    qint32 _nodeId;
    quint64 _interval;

    // The state of run(), kept here so that a pass can be driven alone.
    qint64 _lastBoundary = 0;
    bool _refresh = true;
    QList<BrowsersDictionaryItem> _browsers;
    QList<OsDictionaryItem> _oses;
    KStatisticsRecordHelper _helper;
    QMap<qint64, KStatsAggregator> _aggregators;
    /// Files behind each period's aggregator (only with a ledger).
    QMap<qint64, QStringList> _periodFiles;
    /// The lists decoded in this pass, and the file each came from.
    QList<KStatisticsRecordList> _passLists;
    QStringList _passFiles;

    std::function<qint64()> _now;
    std::function<void(int)> _sleep;
};

#endif // KSTATISTICSNETWORKREADER_H
