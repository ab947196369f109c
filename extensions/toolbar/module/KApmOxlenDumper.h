#ifndef KAPMOXLENDUMPER_H
#define KAPMOXLENDUMPER_H

#include "KovoServerInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <functional>
#include <memory>

/// Decides, per request, whether the request keeps a full inspection profile
/// for the per-URL statistics: a sampling gate, a second draw for top keys,
/// and at most one profile per key and interval across all workers, shared
/// through the empty "<data dir>/<MD5 of key>.apm.mark" files' times.
class KApmOxlenDumper
{
public:
    typedef QHash<QByteArray, quint32> TrackedItemsMap_t;
    /// Unix seconds; replaceable so that tests can step over intervals.
    typedef std::function<qint64()> Clock_t;

    KApmOxlenDumper();

    void setEnabled(bool enabled) { _enabled = enabled; }
    void setDumpsInterval(int seconds) { _dumpInterval = seconds; }
    void setKsInfo(const KovoServerInfo& info);
    void setEconomyMode(bool economy);
    void setDumpsProbability(qint64 probability);
    void setTopRequest(const QSet<QByteArray>& keys) { _topRequestsKeys = keys; }
    void setClock(const Clock_t& clock) { _clock = clock; }

    void requestStarted();
    void updateRequestKey(const QByteArray& key);
    void requestEnded();

    bool requiresCollection() const { return _enabled && _requiresCollection; }
    bool requestCanRequestOxlen() const { return _currentRequestCanRequestOxlen; }
    qint64 getDumpTimeTag() const { return _dumpTimeTag; }

    /// "<data dir>/<MD5 of key>.apm.mark".
    static QString markFilePath(const QByteArray& key);

private:
    void doRecheckRandomCollection();
    void doCheckIfOxlenIntervalPassed();

    TrackedItemsMap_t _trackedItems;
    bool _requiresCollection = false;
    // Made when configured: the layout reads files, which a static object must not.
    std::unique_ptr<KovoServerInfo> _ksInfo;
    QByteArray _currentRequestKey;
    qint64 _dumpTimeTag = 0;
    QSet<QByteArray> _topRequestsKeys;
    bool _economyMode = false;
    qint64 _dumpProbability = 1;
    int _dumpInterval = 1800;
    bool _currentRequestCanRequestOxlen = false;
    bool _enabled = false;
    Clock_t _clock;
};

#endif // KAPMOXLENDUMPER_H
