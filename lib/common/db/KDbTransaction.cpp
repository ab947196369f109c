#include "KDbTransaction.h"

#include "KDbMysqlWait.h"
#include "KDbTransactionMark.h"
#include "KException.h"

#include <QtSql/QSqlError>

KDbTransaction::KDbTransaction(KDbConnection* conn) : _conn(conn), _owned(!conn->isInTransaction()), _plainOpen(false)
{
    if (_owned)
        _conn->beginTransaction();
}

KDbTransaction::KDbTransaction(const QSqlDatabase& db)
    : _conn(nullptr), _db(db), _owned(!kdbTransactionOpen(db)), _plainOpen(false)
{
    if (!_owned)
        return;
    if (!_db.transaction())
        throw KException(QStringLiteral("Begin transaction operation failed, reason: ") + _db.lastError().text());
    _plainOpen = true;
    kdbSetTransactionOpen(_db, true);
}

KDbTransaction::~KDbTransaction()
{
    rollback();
}

bool KDbTransaction::isOpen() const
{
    return _owned && (_conn ? _conn->isInTransaction() : _plainOpen);
}

void KDbTransaction::commit()
{
    if (!isOpen())
        return;
    if (_conn) {
        _conn->commit();
        return;
    }
    if (!_db.commit())
        throw KException(QStringLiteral("Commit operation failed, reason: ") + _db.lastError().text());
    _plainOpen = false;
    kdbSetTransactionOpen(_db, false);
}

void KDbTransaction::commitWithRetries(size_t retries)
{
    if (_conn && isOpen())
        _conn->commitWithRetries(retries);
    else
        commit();
}

void KDbTransaction::rollback()
{
    if (!isOpen())
        return;
    if (_conn) {
        _conn->rollback();
        return;
    }
    _db.rollback();
    _plainOpen = false;
    kdbSetTransactionOpen(_db, false);
}

void KDbTransaction::run(KDbConnection* conn, int attempts, const std::function<void()>& work,
                         const std::function<void(const KException&)>& onFailure, int pauseMs)
{
    for (int attempt = 1;; ++attempt) {
        // A failed begin is an attempt of its own too.
        const bool owned = !conn->isInTransaction();
        try {
            KDbTransaction transaction(conn);
            work();
            transaction.commit();
            return;
        } catch (const KException& e) {
            if (onFailure)
                onFailure(e);
            // A stop that gave the database up does not try it again.
            if (!owned || attempt >= attempts || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(pauseMs);
        }
    }
}
