#include "StatmodSqlMonitor.h"

#include "ReqbarMySqliHandler.h"
#include "ReqbarPdoHandler.h"

#include <QtCore/QSharedPointer>

namespace {
QSharedPointer<ReqbarPdoHandler> s_pdo;
QSharedPointer<ReqbarMySqliHandler> s_mysqli;
} // namespace

void StatmodSqlMonitor::create(KDebug::StreamId log, int maxBoundValueSizeKiB)
{
    ReqbarSqlHandler::maxBoundValueSize = maxBoundValueSizeKiB;
    // In the module's order: PDO, then the mysqli objects.
    if (!s_pdo)
        s_pdo.reset(new ReqbarPdoHandler(log));
    if (!s_mysqli)
        s_mysqli.reset(new ReqbarMySqliHandler(log));
}

void StatmodSqlMonitor::requestShutdown()
{
    if (s_pdo)
        s_pdo->reset(true);
    if (s_mysqli)
        s_mysqli->reset(true);
}

void StatmodSqlMonitor::release()
{
    s_pdo.reset();
    s_mysqli.reset();
}
