#include "DBTransactedConnection.h"

#include "JqDb.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "KException.h"

DBTransactedConnection::DBTransactedConnection() : active(false)
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (!conn)
        throw KException("The job database is not connected");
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
    if (conn)
        conn->rollback();
    active = false;
}
