/*
 * Switches the code tracer's collection on or off per request and gets a dump for an event when
 * the rules and the rate limit permit it. The constructor fixes the mode for the process,
 * initialize() turns that mode into a per-request decision, and traceEvent() then passes each
 * event through a series of gates before it asks for a dump. Two shared memory areas are used: a
 * timestamp that ends the latent window, and a hash of the next allowed dump time per aggregation
 * key. The tracer itself is reached only through its ini directives and two engine functions
 * called by name.
 */
#include "KMPhpEventTracer.h"

#include "KException.h"
#include "KReqbarDisabler.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"
#include "kovo_engine.h"
#include "kovo_runtime.h"

#include <time.h>

const char* const KMPhpEventTracer::LatentTimestampShmName = "MonitorLatentTimestamp";
const char* const KMPhpEventTracer::DumpHashName = "MonitorDumpHash";

bool traceEventDueToLatent = false;

namespace
{
// Answer to the dump request made in the current request, handed to its later events by
// traceEvent(). The pair outlives the request, so it is meaningful only while _alreadyNotifiedDump
// is true; initialize() clears that flag.
qint32 s_tracingEventId = -1;
QByteArray s_tracingDumpFileName;

const char* const TraceEventFunction = "kovo_calltrace_event";

quint32 nowSeconds()
{
    return quint32(time(nullptr));
}
} // namespace

// Modes 2 and 3 need persistent rules; without them the tracer stays OFF and neither shared area
// is created. Mode 3 becomes plain ON, so LATENT is the only mode that maps the timestamp.
KMPhpEventTracer::KMPhpEventTracer(qint32 tracingMode, bool rulesHasTracing, bool hasPersistRules,
                                   qint64 aggregationTTL)
    : _tracerModuleEnabled(-1)
    , _eventTracingMode(OFF)
    , _rulesHasTracing(rulesHasTracing)
    , _collectActive(false)
    , _alreadyNotifiedDump(false)
    , _shmLatentTimestampPtr(nullptr)
    , _shmAggDumpHash(DumpHashName)
    , _aggregationTTL(aggregationTTL)
    , _hasPersistRules(hasPersistRules)
{
    switch (tracingMode) {
    case 0:
        KLOG(MON_LOG, KDebug::KDBG1) << "Calltrace is disabled due to directive 'kovo_monitor.event_tracing_mode'";
        return;
    case 1:
        _eventTracingMode = ON;
        break;
    case 2:
        if (!_hasPersistRules) {
            return;
        }
        _eventTracingMode = LATENT;
        // Only the process that creates the segment writes the zero, which means no window is
        // open. One that attaches must leave the value alone, or it would close a window another
        // process has opened.
        if (_shmLatentTimestamp.create(LatentTimestampShmName, sizeof(qint64))) {
            _shmLatentTimestampPtr = static_cast<volatile qint64*>(_shmLatentTimestamp.baseAddress());
            *_shmLatentTimestampPtr = 0;
        } else if (_shmLatentTimestamp.attach(LatentTimestampShmName)) {
            _shmLatentTimestampPtr = static_cast<volatile qint64*>(_shmLatentTimestamp.baseAddress());
        } else {
            KLOG(MON_LOG, KDebug::KWARNING) << "Failed to create shared memory for latent tracing, tracing is disabled";
            _eventTracingMode = OFF;
            return;
        }
        break;
    case 3:
        if (!_hasPersistRules) {
            return;
        }
        KLOG(MON_LOG, KDebug::KDBG1) << "Found at least one rule with tracing action. Changing tracingMode to ON";
        _eventTracingMode = ON;
        break;
    default:
        return;
    }
    // The rate limit lives in this hash, so tracing goes OFF when it cannot be created.
    if (!_shmAggDumpHash.create(DumpHashSize)) {
        KLOG(MON_LOG, KDebug::KWARNING) << "Failed to create shared memory for latent tracing, tracing is disabled"
                                        << _shmAggDumpHash.errorString();
        _eventTracingMode = OFF;
    }
}

KMPhpEventTracer::~KMPhpEventTracer() {}

// Reads the directive again on each call and keeps the result, because traceEvent() later tests
// the stored value. sizeof counts the terminating NUL, hence the length minus one.
qint32 KMPhpEventTracer::initTracerModuleEnabled()
{
    static const char name[] = "kovo_calltrace.enable";
    _tracerModuleEnabled = qint32(kovo_ini_long(name, sizeof name - 1, 0));
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: tracer module status is: " << _tracerModuleEnabled;
    return _tracerModuleEnabled;
}

// The flag and the directive change together: the directive makes the tracer record, while the
// flag lets traceEvent() know that this request has a trace worth dumping.
void KMPhpEventTracer::startTracerCollect()
{
    _collectActive = true;
    kovo_alter_ini_entry_chars_chars("kovo_calltrace.trace_enable", "1", PHP_INI_USER, PHP_INI_STAGE_ACTIVATE);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: starting tracer collecting";
}

void KMPhpEventTracer::stopTracerCollect()
{
    _collectActive = false;
    kovo_alter_ini_entry_chars_chars("kovo_calltrace.trace_enable", "0", PHP_INI_USER, PHP_INI_STAGE_ACTIVATE);
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: stopping tracer collecting";
}

// Runs at the start of a request, before any traceEvent(). It must clear both flags, or a request
// would inherit the previous one's collecting state and dump.
void KMPhpEventTracer::initialize()
{
    _collectActive = false;
    _alreadyNotifiedDump = false;
    if (_eventTracingMode == ON) {
        if (initTracerModuleEnabled() != 0) {
            startTracerCollect();
        }
    } else if (_eventTracingMode == LATENT) {
        if (initTracerModuleEnabled() != 0) {
            if (!_rulesHasTracing) {
                stopTracerCollect();
            } else if (_shmLatentTimestampPtr) {
                // The end of the window is exclusive. With a stored time of 1060, a request
                // starting at 1059 collects and one starting at 1060 does not.
                if (qint64(time(nullptr)) < *_shmLatentTimestampPtr) {
                    startTracerCollect();
                    KLOG(MON_LOG, KDebug::KDBG3)
                        << "KMPhpEventTracer: starting tracing in this request due to latent setting";
                } else {
                    stopTracerCollect();
                }
            }
        }
    }
}

void KMPhpEventTracer::finalize() {}

// Opens a window only once the previous one has run out, so repeated events do not extend it. With
// a duration of 60, an event at 1000 stores 1060, one at 1030 changes nothing, and one at 1060
// stores 1120. The current request's collecting state is untouched; initialize() reads the new
// time in later requests.
void KMPhpEventTracer::TestSetLatentTracing(qint32 tracingDuration)
{
    if (_eventTracingMode != LATENT || !_shmLatentTimestampPtr) {
        return;
    }
    const qint64 now = qint64(time(nullptr));
    if (now >= *_shmLatentTimestampPtr) {
        *_shmLatentTimestampPtr = now + tracingDuration;
        KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: starting latent tracing from the next request, current time is: "
                                     << now << ", next time is: " << qint64(*_shmLatentTimestampPtr);
    }
}

bool KMPhpEventTracer::dumpAllowed(const QByteArray& aggKey)
{
    // Held until return, so that the lookup and the insert act as one step and two processes
    // cannot both be granted the same key.
    KMTShmHashLocker locker(_shmAggDumpHash);
    const quint32 now = nowSeconds();
    const QByteArray next = QByteArray::number(quint32(now + quint32(_aggregationTTL)));
    QByteArray stored;
    if (_shmAggDumpHash.value(aggKey, stored)) {
        bool isNumber = false;
        const quint32 allowedAt = stored.toUInt(&isNumber);
        // The stored second itself is still refused. With a TTL of 600, a dump at 1000 stores
        // "1600"; an event at 1600 is turned away, and one at 1601 passes and stores "2201". A
        // value that does not parse as a number also refuses.
        if (!isNumber || now <= allowedAt) {
            KLOG(MON_LOG, KDebug::KDBG1) << "KMPhpEventTracer: event is already in hash, waiting for next time";
            return false;
        }
        KLOG(MON_LOG, KDebug::KDBG1) << "KMPhpEventTracer: event is already in hash, but time passed";
    } else {
        KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: event is not in hash";
    }
    if (_shmAggDumpHash.insert(aggKey, next)) {
        return true;
    }
    // Full: the entries whose time has passed make room. A key that still
    // cannot be recorded gets no dump, so the rate limit holds.
    _shmAggDumpHash.compact([now](const QByteArray&, const QByteArray& value) {
        bool isNumber = false;
        const quint32 allowedAt = value.toUInt(&isNumber);
        return !isNumber || now <= allowedAt;
    });
    if (_shmAggDumpHash.insert(aggKey, next)) {
        return true;
    }
    KLOG(MON_LOG, KDebug::KWARNING) << "KMPhpEventTracer: dump hash is full, no dump for this event";
    return false;
}

void KMPhpEventTracer::traceEvent(const QByteArray& matchingRuleName, const QByteArray& aggKey, qint32& tracingMode,
                                  qint32 tracingDuration, qint32& tracingEventId, QByteArray& tracingDumpFileName)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: tracing an event, tracing mode is: " << tracingMode;
    KLOG(MON_LOG, KDebug::KDBG2) << "KMPhpEventTracer: matching rule name: " << matchingRuleName;
    // Reset first, so every early return below reports "no dump" as -1 and an empty name.
    tracingEventId = -1;
    tracingDumpFileName.clear();
    // Only an exact 0 stops here; the initial -1, meaning the directive has not been read yet,
    // passes.
    if (_tracerModuleEnabled == 0) {
        KLOG(MON_LOG, KDebug::KDBG2) << "KMPhpEventTracer: tracing is disabled";
        return;
    }
    if (tracingMode == 0) {
        KLOG(MON_LOG, KDebug::KDBG2) << "KMPhpEventTracer: tracing is disabled by directive";
        return;
    }
    // Opening the window does not end the call: a request that is already collecting goes on to
    // its own dump, and any other leaves at the _collectActive test below.
    if (_rulesHasTracing && tracingMode == 2) {
        TestSetLatentTracing(tracingDuration);
    } else if (!_rulesHasTracing && (tracingMode == 2 || tracingMode == 3)) {
        KLOG(MON_LOG, KDebug::KDBG2)
            << "KMPhpEventTracer: no rules with zazo zodirev action found. Zazo Zodirev is disabled";
        return;
    }
    if (tracingMode == 1) {
        _collectActive = true;
    } else if (!_collectActive) {
        KLOG(MON_LOG, KDebug::KDBG3)
            << "KMPhpEventTracer: tracing should not persist for this request (_collectActive == false)";
        traceEventDueToLatent = true;
        return;
    }
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: marking an event in tracer";
    // Tested before dumpAllowed(), so a later event in the same request shares the dump without
    // using up the allowance of its own key.
    if (_alreadyNotifiedDump) {
        tracingEventId = s_tracingEventId;
        tracingDumpFileName = s_tracingDumpFileName;
        return;
    }
    // A refusal leaves _alreadyNotifiedDump false, so another event of this request with a
    // different key can still get a dump. A grant is recorded before the calls below, whatever
    // their outcome.
    if (!dumpAllowed(aggKey)) {
        KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: dump is not allowed.";
        return;
    }
    try {
        notifyDump();
        _alreadyNotifiedDump = true;
        if (callPhpTraceEvent(matchingRuleName, tracingEventId, tracingDumpFileName)) {
            KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: event dump file: " << tracingDumpFileName
                                         << "tracing event number: " << tracingEventId;
        }
    } catch (const KException& e) {
        // A tracer failure ends here as a warning, so the event goes on without complete dump
        // details.
        KLOG(MON_LOG, KDebug::KWARNING) << "KMPhpEventTracer::traceEvent - " << e.what();
    }
    // Stored after a failure too; otherwise later events would be given the values of an earlier
    // request.
    s_tracingEventId = tracingEventId;
    s_tracingDumpFileName = tracingDumpFileName;
}

void KMPhpEventTracer::notifyDump()
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventTracer: enabling dumping at the end of request";
    KReqbarDisabler paused;
    MonitorOwnCallScope ownCall;
    kovo_fcall_info fci;
    memset(&fci, 0, sizeof fci);
    kval retval;
    // Marked undefined so that the release below has a valid value to work on even if the call
    // writes no result. The result itself is ignored.
    KVAL_UNDEF(&retval);
    fci.size = sizeof fci;
    KVAL_STRING(&fci.function_name, "kovo_calltrace_dump");
    fci.retval = &retval;
    fci.params = nullptr;
    fci.param_count = 0;
    fci.object = nullptr;
    fci.no_separation = 1;
    kovo_call_function(&fci, nullptr);
    kovo_val_release(&retval);
    kovo_val_release(&fci.function_name);
}

// Expects an array such as [x, 7, "name"]: index 0 is ignored, 7 becomes the event number and
// "name" the dump file. A non-array answer returns false; a failed call, a string key, a wrong
// type or another index throws, which traceEvent() catches. Absent elements leave their output as
// it was.
bool KMPhpEventTracer::callPhpTraceEvent(const QByteArray& matchingRuleName, qint32& tracingEventId,
                                         QByteArray& tracingDumpFileName)
{
    KReqbarDisabler paused;
    MonitorOwnCallScope ownCall;
    kval function;
    kval retval;
    kval params[1];
    KVAL_STRING(&function, TraceEventFunction);
    KVAL_UNDEF(&retval);
    KVAL_STRINGL(&params[0], matchingRuleName.constData(), size_t(matchingRuleName.size()));
    const int rc = _call_user_function_ex(nullptr, &function, &retval, 1, params, 1);
    // Released before the result is checked, so the throws below cannot leak them.
    kovo_val_release(&params[0]);
    kovo_val_release(&function);
    // Releases the answer however this ends.
    struct Release {
        kval* v;
        ~Release() { kovo_val_release(v); }
    } release{&retval};
    if (rc != KOVO_SUCCESS) {
        throw KException(QStringLiteral("Unable to find %1 function. Please make sure Tracer module is loaded")
                             .arg(TraceEventFunction));
    }
    if (!KV_IS_ARRAY(&retval)) {
        KLOG(MON_LOG, KDebug::KDBG1) << "Tracer could not accept the request to generate dump";
        return false;
    }
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(&retval), index, key, value) {
        if (key) {
            throw KException(QStringLiteral("Unknown return value from %1").arg(TraceEventFunction));
        }
        switch (index) {
        case 0:
            break;
        case 1:
            if (!KV_IS_LONG(value)) {
                throw KException(QStringLiteral("Failed to retrieve Tracer's event number from %1()").arg(TraceEventFunction));
            }
            tracingEventId = qint32(KV_LVAL(value));
            break;
        case 2:
            if (!KV_IS_STRING(value)) {
                throw KException(
                    QStringLiteral("Failed to retrieve Tracer's dump file name from %1()").arg(TraceEventFunction));
            }
            // Copies the bytes by length, because the string belongs to the array that is released
            // on return.
            tracingDumpFileName = QByteArray(KV_STRVAL(value), int(KV_STRLEN(value)));
            break;
        default:
            throw KException(QStringLiteral("Unknown return value from %1").arg(TraceEventFunction));
        }
    } KOVO_HASH_FOREACH_END();
    return true;
}
