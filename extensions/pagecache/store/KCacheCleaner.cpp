#include "KCacheCleaner.h"

#include "KDebug.h"
#include "KDiskStorage.h"
#include "KGlobals.h"
#include "KPidFile.h"
#include "KovoServerInfo.h"
#include "PageCacheCompression.h"

#include <unistd.h>

volatile std::sig_atomic_t g_cacheCleanerExitRequested = 0;

void doExit(int)
{
    g_cacheCleanerExitRequested = 1;
}

KCacheCleaner::KCacheCleaner(int frequency, KDiskStorage* storage, const QString& installDir)
    : _storage(storage), _frequency(frequency < 1 ? 1 : frequency),
      _installDir(installDir)
{
}

KCacheCleaner::~KCacheCleaner() = default;

void KCacheCleaner::run()
{
    const KDebug::StreamId log = pageCacheLogStream();
    KLOG(log, KDebug::KDBG1) << "Cache cleaner starting at pid" << qint64(::getpid());
    const KovoServerInfo info(_installDir, QString());
    KPidFile pidFile = KGlobals::createPidFile(log, info, KGlobals::PID_PAGECACHE_CLEANER);
    const pid_t parent = ::getppid();
    for (;;) {
        for (int count = 0; count < _frequency; ++count) {
            ::sleep(1);
            // A parent that died without stopping it leaves nobody to do so.
            if (g_cacheCleanerExitRequested || ::getppid() != parent) {
                KLOG(log, KDebug::KDBG1) << "Cache Cleaner exiting...";
                // At once, without destructors or exit handlers: the pid file
                // stays, and nothing of the forking process is run here.
                ::_exit(0);
            }
        }
        KLOG(log, KDebug::KDBG3) << "Cache cleaner is cleaning expired cache entries";
        if (_storage)
            _storage->cleanExpiredEntries();
        KLOG(log, KDebug::KDBG3) << "Cache cleaner finished cleaning expired cache entries";
    }
}
