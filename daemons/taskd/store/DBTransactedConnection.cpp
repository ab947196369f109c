#include "DBTransactedConnection.h"

#include "JqDb.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "KException.h"

DBTransactedConnection::DBTransactedConnection() : active(false), joined(false)
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (!conn)
        throw KException("The job database is not connected");
    if (conn->isInTransaction()) {
        joined = true;
        return;
    }
    conn->beginTransaction();
    active = true;
}

DBTransactedConnection::~DBTransactedConnection()
{
    if (!active)
        return;
    active = false;
    try {
        KDbConnectionPtr conn = JqDb::getDbConnection();
        if (conn)
            conn->commit();
    } catch (KException& e) {
        kDebugError(JqStoreLog::stream) << e.what();
    }
}

void DBTransactedConnection::rollback()
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (conn && (active || joined))
        conn->rollback();
    active = false;
}
