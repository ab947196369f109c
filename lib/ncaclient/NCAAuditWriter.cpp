/*
 * Stores progress rows for audited actions and looks up whether such a row exists. The writes and
 * the lookup hand a callback to withConnection, which runs it over the connection set into the
 * writer or over a pool opened for that one call. A KException from one row is caught in
 * doWriteItem, so the rest of a batch is still tried, while one from opening the connection or
 * from the lookup ends in withConnection's log line. The database settings are read when the
 * writer is built and not again.
 */
#include "NCAAuditWriter.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDbInitData.h"
#include "NCAAuditProgress.h"
#include "NCADatabaseConfig.h"

#include <QtCore/QDateTime>

#include <memory>

NCAAuditWriter::NCAAuditWriter(KDebug::StreamId stream, const NCAAuditWriterIniData& initData)
    : _stream(stream), _initData(initData),
      _dbConfig(new NCADatabaseConfig(stream, initData.installDir, initData.dataDir)), _connection(nullptr)
{
}

NCAAuditWriter::~NCAAuditWriter()
{
    delete _dbConfig;
}

void NCAAuditWriter::write(const NCAAuditProgress& item)
{
    doWrite(QList<NCAAuditProgress>{item});
}

void NCAAuditWriter::write(const QList<NCAAuditProgress>& items)
{
    doWrite(items);
}

void NCAAuditWriter::doWrite(const QList<NCAAuditProgress>& items)
{
    // Taken before a connection is opened, so time spent waiting for the database does not shift
    // the recorded time.
    const QDateTime now = QDateTime::currentDateTime();
    withConnection("NCAAuditWriter::write:", [&](KDbConnectionPtr connection) {
        for (const NCAAuditProgress& item : items)
            doWriteItem(connection, item, now);
    });
}

bool NCAAuditWriter::withConnection(const char* what, const std::function<void(KDbConnectionPtr)>& work)
{
    try {
        if (_connection) {
            // Runs inside the try as well, so a KException from the callback is logged and becomes
            // false on this path just as on the temporary one.
            work(KDbConnectionPtr(_connection, false));
            return true;
        }
        // The match is exact: a type of "sqlite" in lower case takes the MySQL path and gets no
        // busy timeout.
        const bool sqlite = _dbConfig->dbType == QLatin1String("SQLITE");
        KovoDbInitData initData(*_dbConfig, sqlite ? KovoDbInitData::sqliteBusyTimeoutOption() : QString());
        // The pool is given the address of initData, and the connection comes from the pool.
        // Locals are destroyed in reverse order, so the connection goes first, then the pool, then
        // the settings; keep the declarations in this order.
        KDb pool(&initData);
        KDbConnectionPtr connection = pool.getTemporaryConnection();
        if (!connection)
            throw KException(QStringLiteral("Unable to open the node database"));
        work(connection);
        return true;
    } catch (const KException& e) {
        KLOG(_stream, KDebug::KERROR) << what << e.what();
        return false;
    }
}

bool NCAAuditWriter::hasProgress(qint32 auditId, int progress)
{
    bool found = false;
    withConnection("NCAAuditWriter::hasProgress:", [&](KDbConnectionPtr connection) {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = :AUDIT_ID AND "
                                     "NODE_ID = :NODE_ID AND PROGRESS = :PROGRESS"));
        query.bindValue(QStringLiteral(":AUDIT_ID"), auditId);
        query.bindValue(QStringLiteral(":NODE_ID"), _initData.nodeId);
        query.bindValue(QStringLiteral(":PROGRESS"), progress);
        query.execWithRetries(_stream, 10);
        // COUNT(*) gives one row even when nothing matches, so the value has to be tested and not
        // just the presence of a row.
        found = query.next() && query.value(0).toLongLong() > 0;
    });
    return found;
}

void NCAAuditWriter::doWriteItem(KDbConnectionPtr connection, const NCAAuditProgress& item, const QDateTime& time)
{
    // Two characters or fewer (nothing, "[]" or "{}") say nothing of the step:
    // the row then carries the action's own details.
    const bool ownData = item.getExtraData().size() > 2;
    // The last value is either a placeholder or a subselect. Extra data of "{}" has size 2 and
    // selects the EXTRA_DATA of the NCA_AUDIT row; {"a":1} has size 7 and is bound as it stands.
    // The node name is looked up by the database itself and is NULL when NCA_NODES has no row for
    // this node.
    const QString statement =
        QStringLiteral("REPLACE into NCA_AUDIT_PROGRESS (AUDIT_PROGRESS_ID, AUDIT_ID, NODE_ID, NODE_IP, NODE_NAME, "
                       "CREATION_TIME, PROGRESS, EXTRA_DATA) VALUES (NULL, :AUDIT_ID, :NODE_ID1, :NODE_IP, (SELECT "
                       "NODE_NAME FROM NCA_NODES WHERE NODE_ID = :NODE_ID2 LIMIT 1), :CREATION_TIME, :PROGRESS, %1)")
            .arg(ownData ? QStringLiteral(":EXTRA_DATA")
                         : QStringLiteral("(select EXTRA_DATA FROM NCA_AUDIT WHERE AUDIT_ID=:AUDIT_ID2)"));
    try {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(statement);
        query.bindValue(QStringLiteral(":AUDIT_ID"), item.getAuditId());
        query.bindValue(QStringLiteral(":NODE_ID1"), _initData.nodeId);
        // The node ID occurs twice in the statement under two names, so it is bound twice.
        query.bindValue(QStringLiteral(":NODE_ID2"), _initData.nodeId);
        query.bindValue(QStringLiteral(":NODE_IP"), _initData.nodeIp);
        query.bindValue(QStringLiteral(":CREATION_TIME"), qint64(time.toSecsSinceEpoch()));
        query.bindValue(QStringLiteral(":PROGRESS"), item.getProgress());
        // Must follow the same condition as the statement above, which contains only one of these
        // two placeholders.
        if (ownData)
            query.bindValue(QStringLiteral(":EXTRA_DATA"), item.getExtraData());
        else
            query.bindValue(QStringLiteral(":AUDIT_ID2"), item.getAuditId());
        query.execWithRetries(_stream, 10);
    } catch (const KException& e) {
        KLOG(_stream, KDebug::KWARNING) << "Failed to insert audit entry:" << e.what() << "."
                                        << "item.getAuditId()" << item.getAuditId() << "_initData.nodeId"
                                        << _initData.nodeId << "_initData.nodeIp" << _initData.nodeIp
                                        << "item.getProgress()" << item.getProgress() << "item.getExtraData()"
                                        << item.getExtraData();
    }
}
