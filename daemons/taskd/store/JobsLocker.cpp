/*
 * Takes the process-wide database mutex first and the jobs lock second, and gives them back in
 * reverse. With the shared lock switched off in the settings, the second step is skipped and still
 * counts as locked.
 */
#include "JobsLocker.h"

#include "JqDBHandler.h"
#include "JqStoreConfig.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "KException.h"

JqDb::JobsLocker::JobsLocker() : locked(true)
{
    JqDb::dbMutex()->lock();
    try {
        locked = acquire();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the mutex must be unlocked
        // here.
        JqDb::dbMutex()->unlock();
        throw;
    }
}

JqDb::JobsLocker::~JobsLocker()
{
    try {
        release();
    } catch (KException&) {
        // The connection gives the named lock up when it closes.
    }
    JqDb::dbMutex()->unlock();
}

bool JqDb::JobsLocker::useSharedLock()
{
    JqStoreConfig* config = JqStoreConfig::instance();
    return !config || config->useDbSharedLock();
}

bool JqDb::JobsLocker::isSqlite()
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    return !conn || conn->isSQlite();
}

bool JqDb::JobsLocker::acquire()
{
    locked = true;
    if (!useSharedLock()) {
        kDebug3(JqStoreLog::stream) << "Will not acquire lock due to settings";
        return true;
    }
    if (isSqlite()) {
        // Not recursive: on SQLite, release() must come before another acquire() on the same
        // object.
        _ownMutex.lock();
        _ownHeld = true;
        return true;
    }
    locked = JqDBHandler::instance()->acquireJobsLock(JqDb::getDbConnection());
    if (!locked)
        kDebug2(JqStoreLog::stream) << "Could not obtain lock on jobs";
    return locked;
}

void JqDb::JobsLocker::release()
{
    // Makes a second call harmless, such as the destructor's after an early release.
    if (!useSharedLock() || !locked)
        return;
    locked = false;
    if (_ownHeld) {
        _ownHeld = false;
        _ownMutex.unlock();
        return;
    }
    if (isSqlite())
        return;
    JqDBHandler::instance()->releaseJobsLock(JqDb::getDbConnection());
}
