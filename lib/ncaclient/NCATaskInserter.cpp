#include "NCATaskInserter.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"
#include "NCATaskQueueWatch.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <unistd.h>

namespace
{
const int kLockRetries = 10;

const char kInsertSql[] = "INSERT INTO NCA_TASKS (NCA_TASKS_SEQUENCE, NODE_ID, TASK_ID, EXTRA_DATA) "
                          "VALUES (NULL, :NODE_ID, :TASK_ID, :EXTRA_DATA)";
const char kCountSql[] = "select count(*) from NCA_TASKS where NCA_TASKS_SEQUENCE=:NCA_TASKS_SEQUENCE";
} // namespace

int NCATaskInserter::s_checkIntervalMs = 1000;

NCATaskInserter::NCATaskInserter(KDebug::StreamId log) : _log(log)
{
}

NCATaskInserter::~NCATaskInserter() = default;

namespace
{
// The query layer throws its own text on a failed prepare; callers of the
// producer see one message for it.
void prepareOrThrow(KSafeSqlQuery& query, const QString& sql)
{
    bool prepared = false;
    try {
        prepared = query.prepare(sql);
    } catch (KException&) {
        prepared = false;
    }
    if (!prepared)
        throw KException(QStringLiteral("Prepare failed. %1: %2").arg(sql, query.lastError().text()));
}
} // namespace

int NCATaskInserter::doInsert(QSqlDatabase db)
{
    KSafeSqlQuery query(db, true);
    const QString sql = QString::fromLatin1(kInsertSql);
    prepareOrThrow(query, sql);
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.bindValue(QStringLiteral(":TASK_ID"), _taskType);
    // Bound as bytes: an empty payload is an empty value, never NULL.
    query.bindValue(QStringLiteral(":EXTRA_DATA"), _extraData.isNull() ? QByteArray("") : _extraData);
    query.execWithRetries(_log, kLockRetries);
    return query.lastInsertId().toInt();
}

void NCATaskInserter::doWaitForCompletion(QSqlDatabase db, int timeoutSecs, int sequence)
{
    KSafeSqlQuery query(db, true);
    const QString sql = QString::fromLatin1(kCountSql);
    prepareOrThrow(query, sql);
    query.bindValue(QStringLiteral(":NCA_TASKS_SEQUENCE"), sequence);
    if (timeoutSecs <= 0) {
        _timeoutOccured = true;
        return;
    }
    const auto gone = [&] {
        query.execWithRetries(_log, kLockRetries);
        const int count = query.next() ? query.value(0).toInt() : 0;
        query.finish();
        return count == 0;
    };
    // On a single server the agent's erasure writes the queue's file: the
    // row is looked at again whenever the file changes, between the checks a
    // second apart, which stay (and alone decide the time-out). The watch is
    // made before the first check, so an erasure after that check is seen.
    NCATaskQueueWatch watch(db.driverName() == QLatin1String("QSQLITE") ? db.databaseName() : QString());
    QElapsedTimer clock;
    clock.start();
    for (int check = 1;; ++check) {
        if (gone()) {
            _timeoutOccured = false;
            return;
        }
        if (check == timeoutSecs) {
            _timeoutOccured = true;
            return;
        }
        const qint64 next = qint64(check) * s_checkIntervalMs;
        if (!watch.isWatching()) {
            ::usleep(useconds_t(s_checkIntervalMs) * 1000);
            continue;
        }
        for (qint64 left = next - clock.elapsed(); left > 0; left = next - clock.elapsed()) {
            if (watch.wait(int(left)) != NCATaskQueueWatch::Changed)
                break;
            if (gone()) {
                _timeoutOccured = false;
                return;
            }
        }
    }
}

void NCATaskInserter::insert(const KDbConnectionPtr& conn, bool wait, int timeoutSecs)
{
    if (!conn)
        throw KException("NCATaskInserter::insert: no database connection");
    QSqlDatabase db = conn->getDatabase();
    const int sequence = doInsert(db);
    if (wait)
        doWaitForCompletion(db, timeoutSecs, sequence);
}

void NCATaskInserter::insert(bool wait, int timeoutSecs, const QString& kovoInstallDir)
{
    const KovoDbSQliteInfo& catalogue = KovoDbSQliteInfo::get(kovoInstallDir);
    const QString name = QStringLiteral("NCATaskInserter_%1").arg(quintptr(this));
    {
        QSqlDatabase db = catalogue.connection(KovoDbSQliteInfo::NCA, name);
        try {
            const int sequence = doInsert(db);
            if (wait)
                doWaitForCompletion(db, timeoutSecs, sequence);
        } catch (...) {
            catalogue.close(db);
            throw;
        }
        catalogue.close(db);
    }
}

void NCATaskInserter::addTask(int taskType, bool anyNode, const KovoServerInfo& info, const QString& payload,
                              KDebug::StreamId log)
{
    kDebug1(log) << "NCATaskInserter::addTask called";
    KDb db;
    if (info.isSqlite()) {
        kDebug1(log) << "NCATaskInserter::addTask database is SQLite";
        if (!db.initSqlite(QDir::toNativeSeparators(QStringLiteral("%1/nca.db").arg(info.getDbDir())), QString()))
            throw KException("kovo_nca_add_task: failed to open the SQLite database");
    } else {
        kDebug1(log) << "NCATaskInserter::addTask initializing MYSQL database:";
        kDebug1(log) << "host   :" << info.getDbHostName();
        kDebug1(log) << "user   :" << info.getDbUsername();
        kDebug1(log) << "pass   :" << "******";
        kDebug1(log) << "db name:" << info.getDbName();
        kDebug1(log) << "db port:" << info.getDbPort();
        if (!db.initMySQL(info.getDbHostName(), info.getDbUsername(), info.getDbPassword(), info.getDbName(),
                          uint(info.getDbPort()), QString()))
            throw KException("kovo_nca_add_task: failed to initialize connection to MySQL");
    }
    KDbConnectionPtr conn = db.getTemporaryConnection();
    NCATaskInserter inserter(log);
    inserter.setTaskType(taskType);
    inserter.setNodeId(anyNode ? -1 : info.getNodeId());
    inserter.setExtraData(payload.toLocal8Bit());
    inserter.insert(conn, false, 0);
}
