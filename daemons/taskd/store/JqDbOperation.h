#ifndef JQDBOPERATION_H
#define JQDBOPERATION_H

// The frame of every job store operation: the database mutex (10 s), the
// database opened when needed, and for writes one transaction on the shared
// connection.
#include "DBTransactedConnection.h"
#include "JQMutexLocker.h"
#include "JqDBHandler.h"
#include "JqDb.h"
#include "JqStoreLog.h"
#include "JqWalSync.h"
#include "KException.h"

const int kJqDbMutexTimeout = 10000;

/// A reading operation: `step(handler, connection)`.
template <typename Step>
auto jqRead(Step step) -> decltype(step(*JqDBHandler::instance(), KDbConnectionPtr()))
{
    JQMutexLocker lock(JqDb::dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        throw KException("Failed to lock database mutex!");
    JqDb::ensureOpen();
    return step(*JqDBHandler::instance(), JqDb::getDbConnection());
}

/// A writing operation in one transaction. With `rollsBack` a failure rolls
/// everything back and is thrown on; otherwise what was done is committed.
template <typename Step>
auto jqWrite(bool rollsBack, Step step) -> decltype(step(*JqDBHandler::instance(), KDbConnectionPtr()))
{
    JQMutexLocker lock(JqDb::dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        throw KException("Failed to lock database mutex! (transacted)");
    JqDb::ensureOpen();
    DBTransactedConnection transaction;
    try {
        return step(*JqDBHandler::instance(), JqDb::getDbConnection());
    } catch (KException& e) {
        if (!rollsBack)
            throw;
        transaction.rollback();
        throw KException(QString::fromLatin1(e.what()));
    }
}

/// A writing operation in one transaction that is committed before its result
/// is given: a failure, the commit's too, rolls everything back and is
/// thrown, so that the caller knows nothing of it is stored. With `durable`
/// the commit waits for the disk: what a client is told is stored survives a
/// crash of the machine.
template <typename Step>
auto jqCommittedWrite(bool durable, Step step) -> decltype(step(*JqDBHandler::instance(), KDbConnectionPtr()))
{
    JQMutexLocker lock(JqDb::dbMutex(), JqStoreLog::stream, kJqDbMutexTimeout);
    if (!lock.isLocked())
        throw KException("Failed to lock database mutex! (transacted)");
    JqDb::ensureOpen();
    DBTransactedConnection transaction(durable);
    try {
        auto result = step(*JqDBHandler::instance(), JqDb::getDbConnection());
        transaction.commit();
        return result;
    } catch (JqSyncFailed&) {
        // Committed, only not known to be on disk: nothing to roll back, and
        // the caller must not write it again.
        throw;
    } catch (KException& e) {
        transaction.rollback();
        throw KException(QString::fromLatin1(e.what()));
    }
}

/// A writing operation whose commit waits for the disk, made before its
/// result is given.
template <typename Step>
auto jqDurableWrite(Step step) -> decltype(step(*JqDBHandler::instance(), KDbConnectionPtr()))
{
    return jqCommittedWrite(true, step);
}

#endif // JQDBOPERATION_H
