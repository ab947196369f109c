#include "StatmodSqlMonitor.h"

#include "ReqbarMySqliHandler.h"
#include "ReqbarMysqliProcHandler.h"
#include "ReqbarPdoHandler.h"

#include <QtCore/QSharedPointer>

namespace {
QSharedPointer<ReqbarPdoHandler> s_pdo;
QSharedPointer<ReqbarMySqliHandler> s_mysqli;
QSharedPointer<ReqbarMysqliProcHandler> s_mysqliProc;
} // namespace

void StatmodSqlMonitor::create(KDebug::StreamId log, int maxBoundValueSizeKiB)
{
    ReqbarSqlHandler::maxBoundValueSize = maxBoundValueSizeKiB;
    // In the module's order: PDO, the mysqli objects, the mysqli and mysql functions.
    if (!s_pdo)
        s_pdo.reset(new ReqbarPdoHandler(log));
    if (!s_mysqli)
        s_mysqli.reset(new ReqbarMySqliHandler(log));
    if (!s_mysqliProc)
        s_mysqliProc.reset(new ReqbarMysqliProcHandler(log));
}

void StatmodSqlMonitor::requestShutdown()
{
    if (s_pdo)
        s_pdo->reset(true);
    if (s_mysqli)
        s_mysqli->reset(true);
    if (s_mysqliProc)
        s_mysqliProc->reset(true);
}

void StatmodSqlMonitor::release()
{
    s_pdo.reset();
    s_mysqli.reset();
    s_mysqliProc.reset();
}
