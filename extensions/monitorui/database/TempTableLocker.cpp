#include "TempTableLocker.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

TempTableLocker::TempTableLocker(KDbConnectionPtr dbConn, const QString& tableName, const QString& creationQuery)
    : _dbConn(dbConn), _tableName(tableName)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "Creating temp table" << _tableName << ":" << creationQuery;
    try {
        KSafeSqlQuery query(_dbConn->getDatabase(), true);
        query.exec(creationQuery);
    } catch (const KException&) {
    }
}

TempTableLocker::~TempTableLocker()
{
    KLOG(MON_LOG, KDebug::KDBG3) << "Dropping temp table" << _tableName;
    try {
        KSafeSqlQuery query(_dbConn->getDatabase(), true);
        query.exec(QStringLiteral("DROP TABLE %1").arg(_tableName));
    } catch (const KException&) {
    }
}
