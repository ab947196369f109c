#include "StatmodSqlMonitor.h"

#include "ReqbarMySqliHandler.h"
#include "ReqbarMysqliProcHandler.h"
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
} // namespace

void StatmodSqlMonitor::create(KDebug::StreamId log, int maxBoundValueSizeKiB)
{
    ReqbarSqlHandler::maxBoundValueSize = maxBoundValueSizeKiB;
    // In the module's order: PDO, the mysqli objects, the mysqli and mysql functions,
    // PostgreSQL, SQLite3.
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
}

void StatmodSqlMonitor::release()
{
    s_pdo.reset();
    s_mysqli.reset();
    s_mysqliProc.reset();
    s_postgre.reset();
    s_sqlite.reset();
}
