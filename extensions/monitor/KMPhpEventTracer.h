#ifndef KMPHPEVENTTRACER_H
#define KMPHPEVENTTRACER_H

#include "KMIEventTracer.h"
#include "KMMapAllocator.h"
#include "KMTShmHash.h"

/// The monitor's side of the code tracer: switches trace collection per
/// request (always, or in a latent window that an event opens for the node),
/// asks the code tracer for a dump for an event, and allows one dump per
/// aggregation key and TTL across the node's processes.
class KMPhpEventTracer : public KMIEventTracer
{
public:
    enum EV_TRACE_MODE { OFF = 0, ON = 1, LATENT = 2 };

    static const char* const LatentTimestampShmName;
    static const char* const DumpHashName;
    static const size_t DumpHashSize = 5242880;

    KMPhpEventTracer(qint32 tracingMode, bool rulesHasTracing, bool hasPersistRules, qint64 aggregationTTL);
    ~KMPhpEventTracer() override;

    void initialize() override;
    void traceEvent(const QByteArray& matchingRuleName, const QByteArray& aggKey, qint32& tracingMode,
                    qint32 tracingDuration, qint32& tracingEventId, QByteArray& tracingDumpFileName) override;
    void finalize() override;

    EV_TRACE_MODE getMode() const { return _eventTracingMode; }

private:
    qint32 initTracerModuleEnabled();
    void startTracerCollect();
    void stopTracerCollect();
    void TestSetLatentTracing(qint32 tracingDuration);
    /// Whether a dump for the key is allowed now; records the next allowed time.
    bool dumpAllowed(const QByteArray& aggKey);
    void notifyDump();
    bool callPhpTraceEvent(const QByteArray& matchingRuleName, qint32& tracingEventId, QByteArray& tracingDumpFileName);

    qint32 _tracerModuleEnabled;
    EV_TRACE_MODE _eventTracingMode;
    bool _rulesHasTracing;
    bool _collectActive;
    bool _alreadyNotifiedDump;
    KMMapAllocator _shmLatentTimestamp;
    volatile qint64* _shmLatentTimestampPtr;
    KMTShmHash _shmAggDumpHash;
    qint64 _aggregationTTL;
    bool _hasPersistRules;
};

/// Set by the tracer when an event asked for a trace in a request that does
/// not collect; the events reporter reads and clears it.
extern bool traceEventDueToLatent;

#endif // KMPHPEVENTTRACER_H
