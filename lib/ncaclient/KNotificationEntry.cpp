/*
 * Reads and writes the rows of NCA_NOTIFICATIONS. Reporting goes through update, which looks the
 * type up first and then either raises the repeat count of the row it finds or inserts a new one.
 * The deletes share doDelete, which wraps one statement in a retried transaction, and the list
 * readers share getNotifications. Rows become objects through the constructor that takes a record,
 * so each SELECT must deliver the columns in the table's order.
 */
#include "KNotificationEntry.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDbInitData.h"
#include "NCADatabaseConfig.h"
#include "NCATransactionRetry.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

namespace
{
// The two limits nest: kRetries goes to each single statement, kAttempts to the transaction that
// doDelete puts around one.
const int kRetries = 10;
const int kAttempts = 10;
} // namespace

// A new entry has id -1 and type -1, so setType has to come before update. _showAt copies
// _creationTime, which works because _creationTime is declared, and so initialised, first.
KNotificationEntry::KNotificationEntry(int nodeId, KDebug::StreamId stream)
    : _id(-1), _type(-1), _severity(0), _creationTime(QDateTime::currentSecsSinceEpoch()), _repeats(0),
      _showAt(_creationTime), _notified(0), _stream(stream), _nodeId(nodeId)
{
}

// The positions match the column list of the INSERT in update, with NODE_ID last at 8. The table
// holds no log stream, so a loaded entry logs to STDERR.
KNotificationEntry::KNotificationEntry(const QSqlRecord& record)
    : _id(record.value(0).toInt()), _type(record.value(1).toInt()), _severity(record.value(2).toInt()),
      _creationTime(record.value(3).toInt()), _repeats(record.value(4).toInt()), _showAt(record.value(5).toInt()),
      _notified(record.value(6).toInt()), _extraData(record.value(7).toByteArray()), _stream(KDebug::STDERR),
      _nodeId(record.value(8).toInt())
{
}

KNotificationEntry::~KNotificationEntry() = default;

KNotificationEntry KNotificationEntry::loadByType(KDbConnectionPtr connection, int type)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("SELECT * FROM NCA_NOTIFICATIONS where TYPE=:TYPE"));
    query.bindValue(QStringLiteral(":TYPE"), type);
    // A failed query must not look like a missing row: update would then insert a second row for
    // the type.
    if (!query.execWithRetries(KDebug::STDERR, kRetries))
        throw KException(QStringLiteral("KNotificationEntry: Unable to load entry from the database. '%1'. %2")
                             .arg(query.lastQuery(), query.lastError().text()));
    if (query.next())
        return KNotificationEntry(query.record());
    return KNotificationEntry(-1, KDebug::STDERR);
}

bool KNotificationEntry::update(KDbConnectionPtr connection) const
{
    const KNotificationEntry existing = loadByType(connection, _type);
    // Only REPEATS changes on an existing row; this entry's severity, times, extra data and node
    // are dropped. The first report stores 0 for a new entry, so after three reports the row holds
    // 2.
    if (existing._id != -1) {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("UPDATE NCA_NOTIFICATIONS SET REPEATS=:REPEATS WHERE ID=:ID"));
        query.bindValue(QStringLiteral(":REPEATS"), existing._repeats + 1);
        query.bindValue(QStringLiteral(":ID"), existing._id);
        query.execWithRetries(_stream, kRetries);
        return true;
    }
    // A cluster row must name its node: a process that has no node id yet
    // writes nothing.
    if (_nodeId <= 0 && !connection->isSQlite())
        return true;
    // On SQLite a node id of 0 or below still gets here; on another database only a positive one
    // does. ID is passed as NULL, and the number the row received is read back through
    // lastInsertId for the log.
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("INSERT INTO NCA_NOTIFICATIONS (ID, TYPE, SEVERITY, CREATION_TIME, REPEATS, SHOW_AT, "
                                 "NOTIFIED, EXTRA_DATA, NODE_ID) VALUES (NULL, :TYPE, :SEVERITY, :CREATION_TIME, "
                                 ":REPEATS, :SHOW_AT, :NOTIFIED, :EXTRA_DATA, :NODE_ID)"));
    query.bindValue(QStringLiteral(":TYPE"), _type);
    query.bindValue(QStringLiteral(":SEVERITY"), _severity);
    query.bindValue(QStringLiteral(":CREATION_TIME"), _creationTime);
    query.bindValue(QStringLiteral(":REPEATS"), _repeats);
    query.bindValue(QStringLiteral(":SHOW_AT"), _showAt);
    query.bindValue(QStringLiteral(":NOTIFIED"), _notified);
    // Qt binds a null QByteArray as SQL NULL, so a non-null one takes its place.
    query.bindValue(QStringLiteral(":EXTRA_DATA"), _extraData.isNull() ? QByteArray("") : _extraData);
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.execWithRetries(_stream, kRetries);
    KLOG(_stream, KDebug::KDBG1) << "Inserted new message center entry MSG_ID=" << query.lastInsertId().toInt();
    return false;
}

bool KNotificationEntry::update(const QString& installDir, const QString& dataDir) const
{
    NCADatabaseConfig settings(_stream, installDir, dataDir);
    // Whatever type the settings carry, this overload writes to the local file: KovoDbInitData
    // picks the driver and the database name by this field.
    settings.dbType = QStringLiteral("SQLITE");
    KovoDbInitData initData(settings, KovoDbInitData::sqliteBusyTimeoutOption());
    // The pool is given a pointer to initData, so initData is declared first and is destroyed
    // after the pool.
    KDb pool(&initData);
    KDbConnectionPtr connection = pool.getConnection();
    if (!connection)
        throw KException(QStringLiteral("KNotificationEntry: Unable to open %1/db/nca.db").arg(dataDir));
    return update(connection);
}

// The placeholders in the statement and the arguments must agree: type is bound only if the text
// contains :TYPE, and nodeId must be null exactly when the text has no :NODE_ID.
void KNotificationEntry::doDelete(KDbConnectionPtr connection, const QString& statement, int type, const int* nodeId,
                                  KDebug::StreamId stream)
{
    try {
        // The query is built inside the lambda, so that each attempt prepares and binds it afresh.
        NCATransactionRetry::run(connection, kAttempts, [&]() {
            KSafeSqlQuery query(connection->getDatabase(), true);
            query.prepare(statement);
            if (statement.contains(QLatin1String(":TYPE")))
                query.bindValue(QStringLiteral(":TYPE"), type);
            if (nodeId)
                query.bindValue(QStringLiteral(":NODE_ID"), *nodeId);
            query.execWithRetries(stream, kRetries);
        });
    } catch (const KException& e) {
        // Stale entries left in the message centre must not pass unseen.
        KLOG(stream, KDebug::KERROR) << "Unable to delete message center entries:" << e.what();
        // Rethrown so that the caller also learns that the rows were not deleted.
        throw;
    }
}

void KNotificationEntry::deleteByType(KDbConnectionPtr connection, int type, int nodeId)
{
    // For node 3 this removes the type's rows with NODE_ID 3 or -1 and leaves a row of node 4
    // alone.
    doDelete(connection,
             QStringLiteral("DELETE FROM NCA_NOTIFICATIONS where TYPE=:TYPE AND (NODE_ID=:NODE_ID OR NODE_ID=-1)"),
             type, &nodeId, _stream);
}

void KNotificationEntry::deleteByTypeOnly(KDbConnectionPtr connection, int type)
{
    doDelete(connection, QStringLiteral("DELETE FROM NCA_NOTIFICATIONS where TYPE=:TYPE"), type, nullptr, _stream);
}

void KNotificationEntry::deleteAllByNodeId(KDbConnectionPtr connection, int nodeId, KDebug::StreamId stream)
{
    // The -1 only fills the type parameter; it is not bound, as the statement has no :TYPE.
    doDelete(connection, QStringLiteral("DELETE FROM NCA_NOTIFICATIONS where NODE_ID=:NODE_ID"), -1, &nodeId, stream);
}

// Sets the flag in the object and in its row. The row is found by _id, so the entry must have been
// loaded from the table.
void KNotificationEntry::updateHandled(KDbConnectionPtr connection, KDebug::StreamId stream)
{
    _notified = 1;
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.execWithRetries(QStringLiteral("UPDATE NCA_NOTIFICATIONS SET NOTIFIED=1 WHERE ID=%1").arg(_id), stream,
                          kRetries);
}

// The numbers are not one run (apd to jb are 50 to 54, statsd is 58), so names are matched one by
// one: "taskd" gives 53. No entry type is -1, so callers can test for it.
int KNotificationEntry::daemonNameToType(const QString& daemonName)
{
    if (daemonName == QLatin1String("apd"))
        return TYPE_APD_OFFLINE;
    if (daemonName == QLatin1String("eventd"))
        return TYPE_EVENTD_OFFLINE;
    if (daemonName == QLatin1String("sessd"))
        return TYPE_SESSD_OFFLINE;
    if (daemonName == QLatin1String("taskd"))
        return TYPE_TASKD_OFFLINE;
    if (daemonName == QLatin1String("jb"))
        return TYPE_JB_OFFLINE;
    if (daemonName == QLatin1String("statsd"))
        return TYPE_STATSD_OFFLINE;
    return -1;
}

// The list is not cleared first, so results of several calls can be gathered in one list. The
// statement has to select all nine columns in table order.
void KNotificationEntry::getNotifications(KDbConnectionPtr connection, const QString& statement,
                                          QList<KNotificationEntry>& entries, KDebug::StreamId stream)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(statement);
    query.execWithRetries(stream, kRetries);
    while (query.next())
        entries.append(KNotificationEntry(query.record()));
}

void KNotificationEntry::getUnhandledNotificationList(KDbConnectionPtr connection,
                                                      const QList<NotificationEntryType>& types,
                                                      QList<KNotificationEntry>& entries, KDebug::StreamId stream)
{
    // An empty list needs its own statement, because MySQL rejects "IN ()".
    if (types.isEmpty()) {
        getNotifications(connection, QStringLiteral("select * from NCA_NOTIFICATIONS WHERE NOTIFIED=0"), entries,
                         stream);
        return;
    }
    QStringList numbers;
    // Only integers go into the text, so nothing needs quoting: types 50 and 53 give "TYPE IN
    // (50,53)".
    for (NotificationEntryType type : types)
        numbers << QString::number(int(type));
    getNotifications(connection,
                     QStringLiteral("select * from NCA_NOTIFICATIONS WHERE TYPE IN (%1) AND NOTIFIED=0")
                         .arg(numbers.join(QLatin1Char(','))),
                     entries, stream);
}
