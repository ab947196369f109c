#include "KMUIDbHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace
{
const int RetryLimit = 10;

KDbConnectionPtr monitorConnection()
{
    return KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS)->getTemporaryConnection();
}
} // namespace

KMUIDbHandler::AggKey_t KMUIDbHandler::getIssueAggKey(qint32 issueId) const
{
    try {
        KDbConnectionPtr connection = monitorConnection();
        KSafeSqlQuery query = connection->createQuery(QStringLiteral("get_issue_agg_key"));
        query.bindValue(QStringLiteral(":issue_id"), issueId);
        query.execWithRetries(MON_LOG, RetryLimit);
        if (query.next())
            return query.value(0).toByteArray();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG1) << "getIssueAggKey failed: " << e.what();
    }
    return AggKey_t();
}

QList<KMUIDbHandler::AggKey_t> KMUIDbHandler::getIssuesAggKeys(const QList<qint32>& issueIds) const
{
    QList<AggKey_t> keys;
    if (issueIds.isEmpty())
        return keys;
    try {
        KDbConnectionPtr connection = monitorConnection();
        QStringList placeholders;
        for (int i = 0; i < issueIds.size(); ++i)
            placeholders << QStringLiteral("?");
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("SELECT agg_key FROM issues WHERE id IN (%1)").arg(placeholders.join(',')));
        for (qint32 id : issueIds)
            query.addBindValue(id);
        query.execWithRetries(MON_LOG, RetryLimit);
        while (query.next())
            keys << query.value(0).toByteArray();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KDBG1) << "getIssuesAggKeys failed: " << e.what();
        keys.clear();
    }
    return keys;
}
