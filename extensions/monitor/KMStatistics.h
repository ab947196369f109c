#ifndef KMSTATISTICS_H
#define KMSTATISTICS_H

#include "MonitorClock.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>

class KMEventsReport;

/// The monitor's per-request statistics: the time a request spent in
/// database and network functions (timed by the execution hooks), sent as
/// statistics records at request end, and the client sessions seen per
/// application, left as marker files for the statistics side. One per process.
class KMStatistics
{
public:
    /// Created when missing; creating it enters the database watch patterns.
    static KMStatistics* instance();
    /// Frees the object (module shutdown and tests).
    static void release();

    /// Classifies the engine's internal functions into database and network ones.
    void startup();
    void shutdown();
    void requestStarted() {}
    /// The application id of the current request, found at its start: the
    /// request end reports under it instead of looking it up again. Good
    /// for one request end.
    void setRequestAppId(qint32 appId)
    {
        _requestAppId = appId;
        _requestAppIdKnown = true;
    }
    void requestEnded(KMEventsReport* eventsReport, quint64 outputSize);

    void reportDatabaseTime(const kovo_monitor_timestamp& time) { reportTime(_dbTime, time); }
    void reportNetworkTime(const kovo_monitor_timestamp& time) { reportTime(_networkIOTime, time); }
    void reportOutputSendTime(const kovo_monitor_timestamp& time) { reportTime(_outputSendTime, time); }
    void reportLocalIOTime(const kovo_monitor_timestamp& time) { reportTime(_localIOTime, time); }
    void reportSessionStarted(const QByteArray& key);

    /// `scope` (or empty) followed directly by the name is a confirmed database function.
    bool isDbFunction(const QByteArray& scope, const QByteArray& funcName) const;
    bool isNetworkFunction(const QByteArray& scope, const QByteArray& funcName) const;
    QList<QByteArray> getNetworkFuncsPrefixList() const { return _networkFuncsPrefixList; }
    const QByteArray& currentSessionId() const { return _currentSessionId; }

    bool _collectStatistics = true;
    bool _isSessCluster = false;

private:
    KMStatistics();
    KMStatistics(const KMStatistics&) = delete;
    KMStatistics& operator=(const KMStatistics&) = delete;

    void reportTime(kovo_monitor_timestamp& field, const kovo_monitor_timestamp& time);
    void classify(const struct _kovo_hash_table* table, const QByteArray& scope);
    void resetRequestStats();
    void updateIntermediateSessionsStats();

    QList<QByteArray> _dbFuncsPrefixList;
    QSet<QByteArray> _confirmedDbFuncs;
    QSet<QByteArray> _dbScopeList;
    QList<QByteArray> _networkFuncsPrefixList;
    QSet<QByteArray> _confirmedNetworkFuncs;
    kovo_monitor_timestamp _dbTime;
    kovo_monitor_timestamp _networkIOTime;
    kovo_monitor_timestamp _localIOTime;
    kovo_monitor_timestamp _outputSendTime;
    QMap<qint32, QSet<QByteArray>> _activeSessions;
    QByteArray _currentSessionId;
    qint32 _requestAppId = -1;
    bool _requestAppIdKnown = false;

    static KMStatistics* s_instance;
};

#endif // KMSTATISTICS_H
