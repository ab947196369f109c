#ifndef KSTATISTICSMODULE_H
#define KSTATISTICSMODULE_H

#include "KDConfig.h"
#include "KDQueue.h"
#include "KStatsInputLedger.h"

#include <QtCore/QByteArray>

class KApmDbWriter;
class KStatisticsDbWriter;
class KStatisticsNetworkReader;

/// The deployment daemon's statistics threads as one unit: the statistics
/// file reader, the statistics database writer and the URL Scope writer,
/// with the queue between the first two. The queue (and the ledger of the
/// files behind its entries) lives as long as the module, so entries pushed
/// before a restart are written after it.
class KStatisticsModule
{
public:
    KStatisticsModule();
    /// Stops threads still running (the owner normally calls stop first).
    virtual ~KStatisticsModule();

    /// Prepares the statistics database, then starts the reader, the
    /// statistics writer and the URL Scope writer, in this order. A thread
    /// that cannot be started throws KException.
    void start(const KDConfig& config);
    /// Sets the stop flag of every thread; does not wait.
    void signalStop();
    /// Stops and joins the reader, the statistics writer and the URL Scope
    /// writer, in this order.
    void stop();
    /// stop, then start with the given configuration.
    void restart(const KDConfig& config);
    /// On a single server, creates "<data_dir>/db/statistics.db" from the
    /// installation's scripts when it is missing. The file is built under a
    /// temporary name and moved into place only when every statement ran, so
    /// a failed creation is tried again at the next start.
    void doInitialize(const KDConfig& config);

    bool isStarted() const { return _reader != nullptr; }
    KDQueue<QByteArray>& queue() { return _queue; }

private:
    KStatisticsModule(const KStatisticsModule&) = delete;
    KStatisticsModule& operator=(const KStatisticsModule&) = delete;

    KStatisticsNetworkReader* _reader;
    KStatisticsDbWriter* _statsWriter;
    KApmDbWriter* _apmWriter;
    KDQueue<QByteArray> _queue;
    KStatsInputLedger _ledger;
    KDConfig _config;
};

#endif // KSTATISTICSMODULE_H
