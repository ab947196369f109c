#include "StatmodSqlMonitor.h"

#include "ReqbarPdoHandler.h"

#include <QtCore/QSharedPointer>

namespace {
QSharedPointer<ReqbarPdoHandler> s_pdo;
} // namespace

void StatmodSqlMonitor::create(KDebug::StreamId log, int maxBoundValueSizeKiB)
{
    ReqbarSqlHandler::maxBoundValueSize = maxBoundValueSizeKiB;
    if (!s_pdo)
        s_pdo.reset(new ReqbarPdoHandler(log));
}

void StatmodSqlMonitor::requestShutdown()
{
    if (s_pdo)
        s_pdo->reset(true);
}

void StatmodSqlMonitor::release()
{
    s_pdo.reset();
}
