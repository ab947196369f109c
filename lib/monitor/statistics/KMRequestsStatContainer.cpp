/*
 * Keeps running averages per URL in a shared memory hash and tells how far a new request strays
 * from them. The constructor opens the lock, startup() creates or attaches the hash, and
 * logRequestStat() then does lookup, comparison and update as one step under that lock. Records
 * live in the segment as encoded bytes, so a request for a known URL decodes them, changes a local
 * record and writes the bytes back. shutdown() frees what this process owns, and the destructor
 * goes through it too.
 */
#include "KMRequestsStatContainer.h"

#include "KSharedMutex.h"
#include "MonitorLog.h"

#include <cmath>
#include <cstring>

namespace {

// Logged once per process: a full segment would otherwise log on every request.
bool s_insertFailureLogged = false;

/// How far a value lies above (or below) an average, in percent. An average of
/// 0 is no baseline to compare with, so the deviation counts as none.
double changePercent(double value, double average)
{
    if (average == 0)
        return 0;
    // An average of 200 and a value of 250 give 25; a value of 150 gives -25.
    const double percent = (value / average - 1.0) * 100.0;
    // A non-finite input, or a division that overflows on a tiny average, must not reach the
    // caller as infinity or NaN.
    return std::isfinite(percent) ? percent : 0;
}

} // namespace

// The configuration must not be null: the initializer list already reads its prefix.
KMRequestsStatContainer::KMRequestsStatContainer(Config* config)
    : _config(config)
    , _lock(nullptr)
    , _semaphoreName(config->_prefix + QStringLiteral("rqst_stat.sem"))
{
    // A static member, so the lifetime applies to every record this process handles, not just to
    // those of this container.
    KMRequestStatEntry::s_maxRequestLiftime = _config->_maxRequestLifetime;
    _lock = new KSharedMutex(_semaphoreName.toUtf8().constData());
    if (!_lock->isOk())
        kDebugError(KDebug::STDERR) << QStringLiteral("Fatal error: failed to allocate semaphore %1").arg(_semaphoreName);
}

KMRequestsStatContainer::~KMRequestsStatContainer()
{
    shutdown();
}

void KMRequestsStatContainer::startup()
{
    const QByteArray name = _config->_prefix.toUtf8() + "KMRequestsStatContainerSHM";
    // Looked up at the end of every watched request: the check of the file's
    // length is spaced a second apart.
    _shmHash.setMappingCheckInterval(KCheckInterval::DefaultIntervalUs);
    kDebug1(MON_LOG) << "Opening mmap file" << name << "with size" << _config->_shmSize;
    // Creating first and attaching as the fallback lets the workers start in any order. The
    // configured size counts only for the create; attach is given none.
    if (!_shmHash.create(name.constData(), size_t(_config->_shmSize))) {
        kDebug1(MON_LOG) << "Attaching mmap file" << name;
        if (!_shmHash.attach(name.constData())) {
            kDebugError(MON_LOG) << "Failed to open mmap file" << name << ":" << _shmHash.errorString();
            return;
        }
    }
    kDebug1(MON_LOG) << "Mmap file opened successfully";
}

KMRequestStatEntryResult KMRequestsStatContainer::logRequestStat(const char* uri, quint64 uriLength,
                                                                 const double& execTime, const double& memoryUsage,
                                                                 const double& outputSize, qint64 warmup)
{
    // Wraps the caller's bytes without copying them, so uri has to stay valid for the whole call.
    const QByteArray key = QByteArray::fromRawData(uri, int(uriLength));
    kDebug3(MON_LOG) << "KMRequestsStatContainer::logRequestStat with uri" << key << "execTime" << execTime
                     << "memoryUsage" << memoryUsage << "outputSize" << outputSize << "warmup" << warmup;

    KMRequestStatEntryResult result;
    // Held until the method returns. If another worker could step in between lookup and write
    // back, one of the two requests would be lost from the averages.
    KSharedMutexLocker locker(_lock);
    if (!locker.isLocked()) {
        kDebugError(MON_LOG) << "KMRequestsStatContainer::logRequestStat-> Failed to lock semaphore:"
                             << _semaphoreName;
        // Without the lock the hash is not touched; the caller gets a default record and three
        // zero percents.
        return result;
    }

    char* stored = nullptr;
    int storedSize = 0;
    // On a hit, stored points at the record's bytes inside the shared segment, so it may be used
    // only while the lock is held.
    if (_shmHash.value(key, stored, storedSize) && stored && storedSize > 0) {
        KMRequestStatEntry& entry = result._reqStatEntry;
        entry.fromByteArray(QByteArray::fromRawData(stored, storedSize));
        kDebug3(MON_LOG) << "KMRequestsStatContainer::logRequestStat-> Request:" << key << "exists. *** "
                         << "CountRuns:" << entry.getCountRuns() << "AvgExecTime" << entry.getAvgExecTime()
                         << "AvgMemoryUsage" << entry.getAvgMemoryUsage() << "AvgOutputSize"
                         << entry.getAvgOutputSize();
        // With a warmup of 10, a record of 9 runs yields zeros and one of 10 runs is compared. The
        // comparison has to precede entry.logRequestStat() below, since afterwards the averages
        // would contain this very request.
        if (warmup <= entry.getCountRuns()) {
            result._execTimeChangePercent = changePercent(execTime, entry.getAvgExecTime());
            result._memoryUsageChangePercent = changePercent(memoryUsage, entry.getAvgMemoryUsage());
            result._outputSizeChangePercent = changePercent(outputSize, entry.getAvgOutputSize());
            kDebug3(MON_LOG) << "KMRequestsStatContainer::logRequestStat->"
                             << "execTime =" << execTime << "execTimeChangePercent =" << result._execTimeChangePercent;
            kDebug3(MON_LOG) << "KMRequestsStatContainer::logRequestStat->"
                             << "memoryUsage =" << memoryUsage
                             << "memoryUsageChangePercent =" << result._memoryUsageChangePercent;
            kDebug3(MON_LOG) << "KMRequestsStatContainer::logRequestStat->"
                             << "outputSize =" << outputSize
                             << "outputSizeChangePercent =" << result._outputSizeChangePercent;
        }
        entry.logRequestStat(execTime, memoryUsage, outputSize);
        // Updated in place: no allocation in the shared segment.
        const QByteArray encoded = entry.toByteArray();
        // The copy must fill the stored bytes exactly: a longer encoding would run over whatever
        // follows them in the segment, a shorter one would leave old bytes at the end.
        if (encoded.size() == storedSize)
            std::memcpy(stored, encoded.constData(), size_t(storedSize));
        return result;
    }

    kDebug3(MON_LOG) << "Inserting new entry to request_stat_container:"
                     << "execTime" << execTime << "memoryUsage" << memoryUsage << "outputSize" << outputSize;
    // The first request for a URL has nothing to be compared with, so its percents stay 0. The
    // record is returned even when storing it fails.
    result._reqStatEntry = KMRequestStatEntry(execTime, memoryUsage, outputSize);
    if (!_shmHash.insert(key, result._reqStatEntry.toByteArray()))
        logInsertFailure(key);
    return result;
}

void KMRequestsStatContainer::logInsertFailure(const QByteArray& key)
{
    if (s_insertFailureLogged)
        return;
    s_insertFailureLogged = true;
    // Running out of segment space is logged at KDBG1, any other cause at the notice level.
    const KDebug::debug_level_t level =
        _shmHash.getAllocator().error() == KMMapAllocator::KMMapAllocator_OutOfMemory ? KDebug::KDBG1
                                                                                       : KDebug::KNOTICE;
    KLOG(MON_LOG, level) << "Failed to record request statistic into shared memory:"
                         << "URI:" << key << "reason:" << _shmHash.errorString();
}

void KMRequestsStatContainer::shutdown()
{
    // Nulling both pointers makes a second call harmless, which matters because the destructor
    // calls this again after an explicit shutdown().
    delete _config;
    _config = nullptr;
    delete _lock;
    _lock = nullptr;
}
