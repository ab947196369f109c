#include "StatmodSqlMonitor.h"

#include "ReqbarDb2Handler.h"
#include "ReqbarMSSqlHandler.h"
#include "ReqbarMySqliHandler.h"
#include "ReqbarMysqliProcHandler.h"
#include "ReqbarOciHandler.h"
#include "ReqbarPdoHandler.h"
#include "ReqbarPostgreHandler.h"
#include "ReqbarSqliteHandler.h"

#include <QtCore/QSharedPointer>

namespace {
QSharedPointer<ReqbarPdoHandler> s_pdo;
QSharedPointer<ReqbarMySqliHandler> s_mysqli;
QSharedPointer<ReqbarMysqliProcHandler> s_mysqliProc;
QSharedPointer<ReqbarPostgreHandler> s_postgre;
QSharedPointer<ReqbarSqliteHandler> s_sqlite;
QSharedPointer<ReqbarOciHandler> s_oci;
QSharedPointer<ReqbarDb2Handler> s_db2;
QSharedPointer<ReqbarMSSqlHandler> s_mssql;
} // namespace

void StatmodSqlMonitor::create(KDebug::StreamId log, int maxBoundValueSizeKiB)
{
    ReqbarSqlHandler::maxBoundValueSize = maxBoundValueSizeKiB;
    // In the module's order: PDO, the mysqli objects, the mysqli and mysql functions,
    // PostgreSQL, SQLite3, oci8, DB2, MS SQL.
    if (!s_pdo)
        s_pdo.reset(new ReqbarPdoHandler(log));
    if (!s_mysqli)
        s_mysqli.reset(new ReqbarMySqliHandler(log));
    if (!s_mysqliProc)
        s_mysqliProc.reset(new ReqbarMysqliProcHandler(log));
    if (!s_postgre)
        s_postgre.reset(new ReqbarPostgreHandler(log));
    if (!s_sqlite)
        s_sqlite.reset(new ReqbarSqliteHandler(log));
    if (!s_oci)
        s_oci.reset(new ReqbarOciHandler(log));
    if (!s_db2)
        s_db2.reset(new ReqbarDb2Handler(log));
    if (!s_mssql)
        s_mssql.reset(new ReqbarMSSqlHandler(log));
}

void StatmodSqlMonitor::requestShutdown()
{
    if (s_pdo)
        s_pdo->reset(true);
    if (s_mysqli)
        s_mysqli->reset(true);
    if (s_mysqliProc)
        s_mysqliProc->reset(true);
    if (s_postgre)
        s_postgre->reset(true);
    if (s_sqlite)
        s_sqlite->reset(true);
    if (s_oci)
        s_oci->reset(true);
    if (s_db2)
        s_db2->reset(true);
    if (s_mssql)
        s_mssql->reset(true);
}

void StatmodSqlMonitor::release()
{
    s_pdo.reset();
    s_mysqli.reset();
    s_mysqliProc.reset();
    s_postgre.reset();
    s_sqlite.reset();
    s_oci.reset();
    s_db2.reset();
    s_mssql.reset();
}
