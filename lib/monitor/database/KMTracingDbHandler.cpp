#include "KMTracingDbHandler.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMTracingData.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

namespace
{
QString text(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    const QString result = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
    return result.isNull() ? QStringLiteral("") : result;
}
} // namespace

KMTracingDbHandler::KMTracingDbHandler() = default;

KMTracingDbHandler::~KMTracingDbHandler() = default;

bool KMTracingDbHandler::writeTracingData(const KMTracingData& tracingData, const QByteArray& nodeId, qint32 unused)
{
    Q_UNUSED(unused);
    KDbConnectionPtr conn;
    try {
        KDb* db = KMDatabase::instance()->getDb(KMDatabase::KM_DB_TRACING);
        if (db)
            conn = db->getConnection();
    } catch (KException&) {
    }
    if (!conn)
        return false;

    kDebug3(MON_LOG) << "Associating trace" << tracingData.getTraceId() << "with application ID"
                     << tracingData.getAppId();
    try {
        KSafeSqlQuery insert = conn->createQuery(QStringLiteral("new_tracing"));
        insert.bindValue(QStringLiteral(":trace_id"), text(tracingData.getTraceId()));
        insert.bindValue(QStringLiteral(":filepath"), text(tracingData.getFilePath()));
        insert.bindValue(QStringLiteral(":host"), text(tracingData.getHost()));
        insert.bindValue(QStringLiteral(":originating_url"), text(tracingData.getOriginatingUrl()));
        insert.bindValue(QStringLiteral(":final_url"), text(tracingData.getFinalUrl()));
        insert.bindValue(QStringLiteral(":trace_size"), tracingData.getSize());
        insert.bindValue(QStringLiteral(":reason"), tracingData.getReason());
        insert.bindValue(QStringLiteral(":trace_time"), tracingData.getTime());
        insert.bindValue(QStringLiteral(":node_id"), nodeId.toInt());
        insert.bindValue(QStringLiteral(":app_id"), tracingData.getAppId());
        insert.bindValue(QStringLiteral(":trace_type"), tracingData.getIsLiteTrace());
        KDbTransaction transaction(conn.Get());
        insert.exec();
        transaction.commit();
        kDebug3(MON_LOG) << "New tracing ID:" << insert.lastInsertId().toLongLong();
        kDebug3(MON_LOG) << "Stored new tracing into the database:";
        kDebug3(MON_LOG) << "\n" + tracingData.toString();
        return true;
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "Failed to insert new Tracing data, reason:" << e.what();
        kDebugWarning(MON_LOG) << tracingData.toString();
        return false;
    }
}
