/*
 * Stores monitor events and the issues, requests, hosts, scripts and attributes around them over
 * one held connection, and changes or deletes issues over connections asked from the pool. A batch
 * runs from startup through beginTransaction and the write methods to commit or commitAndChain,
 * with the ids of earlier inserts passed to later ones. Maps in memory spare repeated lookups, and
 * _written notes which of their entries stand for uncommitted rows. A commit drops those notes;
 * after a rollback forgetBatch uses them to take the entries back. Prepared statements are kept by
 * name until the session behind them changes.
 */
#include "KMEventDBHandler.h"

#include "KDb.h"
#include "KDbConfigReader.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KMDatabase.h"
#include "KMEventsReport.h"
#include "KMMySqlStatement.h"
#include "KSafeSqlQuery.h"
#include "MonitorLog.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlRecord>
#include <QtSql/QSqlResult>

#include <mysql.h>

#include <unistd.h>

namespace
{
// Counts the repeats after the first try, so a statement run by BatchStatement's own loop is
// executed at most eleven times.
const int kStatementRetries = 10;

/// A byte string as the text a statement receives: UTF-8 up to the first
/// NUL; an empty string stays an empty text, never NULL.
QVariant text(const QByteArray& bytes)
{
    // Example: the five bytes "ab", NUL, "cd" give nul = 2 and the text "ab"; without a NUL,
    // indexOf gives -1 and the whole array is converted.
    const int nul = bytes.indexOf('\0');
    const QString result = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
    // Qt binds a null QString as SQL NULL, so a null result is replaced by an empty string that is
    // not null.
    return result.isNull() ? QVariant(QStringLiteral("")) : QVariant(result);
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

/// The client handle of a MySQL connection; null on other drivers.
MYSQL* clientHandle(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    // The type name tells which driver made the handle; SQLite's is "sqlite3*" and ends here. The
    // test has to come before the cast below, because constData() is an untyped pointer. The
    // variant holds the client pointer itself, hence the cast to a pointer to a pointer.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "MYSQL*") != 0)
        return nullptr;
    return *static_cast<MYSQL* const*>(handle.constData());
}

/// Whether a prepared statement still lives on `client`: the client library
/// detaches every statement of a connection it closes or connects again.
/// Statements it cannot see (those with a result set) count as alive.
bool statementLivesOn(const KSafeSqlQuery& query, const MYSQL* client)
{
    const QSqlResult* result = query.result();
    if (!result)
        return false;
    const QVariant handle = result->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "MYSQL_STMT*") != 0)
        return true;
    const MYSQL_STMT* stmt = *static_cast<MYSQL_STMT* const*>(handle.constData());
    // A missing statement handle counts as dead, like one that is detached or belongs to another
    // connection. One dead statement is enough for beginTransaction to drop them all.
    return stmt && stmt->mysql == client;
}
} // namespace

// Touches no database. The write methods work on _connection, which is set in startup, so that
// must run before them.
KMEventDBHandler::KMEventDBHandler(const QByteArray& nodeId) : _nodeId(nodeId)
{
}

KMEventDBHandler::~KMEventDBHandler()
{
    // The statements were prepared on _connection, so they go here, while that member still
    // exists.
    forgetStatements();
    _issuesCache.clear();
}

// Throws instead of returning an empty pointer when the events database is not registered. The
// methods that change issues call it inside their try block with `own` still true, so there the
// error is logged; from getConnection it reaches the caller of startup.
KDbConnectionPtr KMEventDBHandler::pooledConnection()
{
    KDb* db = KMDatabase::instance()->getDb(KMDatabase::KM_DB_EVENTS);
    if (!db)
        throw KException("The monitor database is not connected");
    return db->getConnection();
}

void KMEventDBHandler::getConnection()
{
    // Statements belong to the connection they were prepared on and must be gone before it is
    // replaced.
    forgetStatements();
    _connection = pooledConnection();
    const MYSQL* client = clientHandle(_connection->getDatabase());
    // The client's thread id is the server's number for this session, and a reconnect brings a new
    // one. statementsAlive compares against the value kept here; 0 stands for a driver without a
    // MySQL client.
    _statementsSession = client ? client->thread_id : 0;
    if (_connection->isSQlite()) {
        // Statement journals go to a temporary file by default: a write
        // system call per page. In memory they cost next to nothing and hold
        // nothing that must outlive the transaction.
        KSafeSqlQuery pragma(_connection->getDatabase(), true);
        pragma.exec(QStringLiteral("PRAGMA temp_store = MEMORY"));
    }
}

// Prepares a catalogue statement on first use and gives back the same object afterwards. The map
// owns it, so the reference holds until forgetStatements. Because the object is shared, callers
// finish() it once they have read their row; otherwise its result would stay open until the next
// use.
KSafeSqlQuery& KMEventDBHandler::prepared(const char* name)
{
    auto it = _statements.find(name);
    if (it == _statements.end())
        it = _statements
                 .emplace(name, std::unique_ptr<KSafeSqlQuery>(
                                    new KSafeSqlQuery(_connection->createQuery(QString::fromLatin1(name)))))
                 .first;
    return *it->second;
}

// Works like prepared, for SQL that is not in the catalogue. Both share _statements, so `key` must
// differ from every catalogue name used there. The text counts only on the first call: a later
// call with the same key and other SQL gets the statement prepared first.
KSafeSqlQuery& KMEventDBHandler::preparedText(const char* key, const QString& sql)
{
    auto it = _statements.find(key);
    if (it == _statements.end()) {
        std::unique_ptr<KSafeSqlQuery> query(new KSafeSqlQuery(_connection->getDatabase(), true));
        query->prepare(sql);
        // Stored only after prepare() has returned, so an exception there leaves no unusable entry
        // and the next call tries again.
        it = _statements.emplace(key, std::move(query)).first;
    }
    return *it->second;
}

KMEventDBHandler::BatchStatement::BatchStatement() = default;
KMEventDBHandler::BatchStatement::~BatchStatement() = default;

// Exactly one of `mysql` and `query` is set, chosen in batchStatement by the connection's driver.
// exec, execWithRetries and lastInsertId rest on the same rule.
void KMEventDBHandler::BatchStatement::bindValue(const QString& name, const QVariant& value)
{
    if (mysql)
        mysql->bindValue(name, value);
    else
        query->bindValue(name, value);
}

void KMEventDBHandler::BatchStatement::exec()
{
    if (mysql)
        mysql->exec();
    else
        query->exec();
}

void KMEventDBHandler::BatchStatement::execWithRetries(int retries)
{
    if (query) {
        query->execWithRetries(MON_LOG, retries);
        return;
    }
    // As KSafeSqlQuery does: a lock or disk error is waited out.
    for (int attempt = 0;; ++attempt) {
        try {
            mysql->exec();
            return;
        } catch (KException& e) {
            // The error text is all that tells a passing lock from a lasting fault. The exception
            // goes on to the caller when the retries are used up, when waiting has been given up,
            // or when the text is not one worth retrying. The bound values stay in the statement,
            // so a repeat needs no new binding.
            if (attempt >= retries || KDbMysqlWait::givenUp()
                || !kdbShouldRetryOnSqlError(QString::fromUtf8(e.what())))
                throw;
            kDebug3(MON_LOG) << "DB is locked. Performing retry number:" << attempt + 1;
            KDbMysqlWait::pauseBeforeRetry(500);
        }
    }
}

// Read this right after exec: on SQLite the driver answers with the last row id of the whole
// connection, which another insert would replace.
int KMEventDBHandler::BatchStatement::lastInsertId() const
{
    return (mysql ? mysql->lastInsertId() : query->lastInsertId()).toInt();
}

// Gives the write statement kept under `name`, preparing it on first use from `sql` or, when that
// is empty, from the catalogue. On MySQL it runs directly on the client handle, elsewhere through
// a Qt query. The name alone is the key, so `sql` must not vary while a connection is held;
// getConnection empties the map, which lets the text depend on the database type.
KMEventDBHandler::BatchStatement& KMEventDBHandler::batchStatement(const char* name, const QString& sql)
{
    auto it = _batchStatements.find(name);
    if (it != _batchStatements.end())
        return *it->second;
    const QString text = sql.isEmpty() ? KDbConfigReader::instance()->getStatement(QString::fromLatin1(name)) : sql;
    if (text.isEmpty())
        throw KException(QStringLiteral("No such query: ") + QString::fromLatin1(name));
    // Held locally until it is fully prepared, so a failure leaves nothing behind under this name.
    std::unique_ptr<BatchStatement> write(new BatchStatement);
    if (MYSQL* client = clientHandle(_connection->getDatabase())) {
        write->mysql.reset(new KMMySqlStatement(client, text));
    } else {
        write->query.reset(new KSafeSqlQuery(_connection->getDatabase(), true));
        write->query->prepare(text);
    }
    return *_batchStatements.emplace(name, std::move(write)).first->second;
}

// Ends the life of every reference that prepared, preparedText and batchStatement have given out;
// callers must fetch theirs again.
void KMEventDBHandler::forgetStatements()
{
    _statements.clear();
    _batchStatements.clear();
}

void KMEventDBHandler::beginTransaction()
{
    // Has to be worked out before the begin, after which the connection is in a transaction either
    // way. The check of the statements follows the begin, since sending it may be what makes the
    // client reconnect. SQLite is left out: it has no MySQL client, so statementsAlive would give
    // false and every batch would prepare its statements anew.
    const bool begins = !_connection->isSQlite() && !_connection->isInTransaction();
    _connection->beginTransaction();
    if (begins && !statementsAlive())
        forgetStatements();
}

bool KMEventDBHandler::statementsAlive()
{
    // Server-side statements die with the session: a connection opened again
    // (by the client library's reconnect or by the pool) needs them prepared
    // anew. Asked between transactions only: a session lost inside one has
    // lost the transaction too, and its error ends the batch.
    const MYSQL* client = clientHandle(_connection->getDatabase());
    const unsigned long session = client ? client->thread_id : 0;
    // Without a client the answer is false. With one, an unchanged session number is necessary but
    // not enough: the loops below also ask each statement and stop at the first dead one.
    bool alive = client && session == _statementsSession;
    for (auto it = _statements.cbegin(); alive && it != _statements.cend(); ++it)
        alive = statementLivesOn(*it->second, client);
    // Entries that run through a Qt query have no `mysql` part and cannot speak against the
    // session, so they pass.
    for (auto it = _batchStatements.cbegin(); alive && it != _batchStatements.cend(); ++it)
        alive = !it->second->mysql || it->second->mysql->livesOn(client);
    // Recorded even when the answer is false: the caller then drops its statements and prepares
    // them on this session, which the next check must take as the known one.
    _statementsSession = session;
    return alive;
}

void KMEventDBHandler::startup()
{
    getConnection();
}

// Leaves no connection, so startup must run again before the next write. Ids of committed rows
// stay in the maps and serve after a restart; only those of the open transaction are taken back.
void KMEventDBHandler::shutdown()
{
    forgetStatements();
    _connection = KDbConnectionPtr();
    // A transaction still open goes with the connection.
    forgetTransactionWrites();
}

void KMEventDBHandler::commit(int retries)
{
    commitBatch(retries, false);
}

// SQLite has no COMMIT AND CHAIN, so there this is a plain commit and the next transaction needs a
// beginTransaction. On a server the connection is already inside the next transaction when this
// returns.
void KMEventDBHandler::commitAndChain(int retries)
{
    commitBatch(retries, !_connection->isSQlite());
}

// Commits, repeating after errors that may pass. With `retries` = 3 there are at most four
// attempts, 50 ms apart. When it throws, _written is still filled, so that forgetBatch can undo
// the entries of the lost rows.
void KMEventDBHandler::commitBatch(int retries, bool chain)
{
    QString first;
    for (int n = 0;;) {
        try {
            if (chain) {
                // The commit and the next transaction's begin in one round
                // trip; the connection stays in a transaction.
                KSafeSqlQuery statement(_connection->getDatabase(), true);
                statement.exec(QStringLiteral("COMMIT AND CHAIN"));
            } else {
                _connection->commit();
            }
            // The rows are permanent now, so their entries in the maps must survive a later
            // rollback. Emptying the notes sees to that.
            _written = TransactionWrites();
            return;
        } catch (KException& e) {
            const QString message = QString::fromUtf8(e.what());
            // A database that rolled back after the first failure (SQLite on a
            // full disk) answers the retry with "no transaction": the first
            // error is the one that says why.
            if (!first.isEmpty() && message.contains(QLatin1String("no transaction is active")))
                throw KException(first);
            if (first.isEmpty())
                first = message;
            // The second text is retried for a commit in addition to the errors that
            // kdbShouldRetryOnSqlError accepts.
            const bool retryable = kdbShouldRetryOnSqlError(message)
                || message.contains(QLatin1String("SQL logic error or missing database Unable to fetch row"));
            if (!retryable || n >= retries || KDbMysqlWait::givenUp())
                throw;
            ++n;
            kDebugNotice(MON_LOG) << "DB Problem. Performing retry number:" << n;
            ::usleep(50 * 1000);
        }
    }
}

// Serves the methods that work on a pooled connection instead of _connection. It repeats after any
// KException, without commitBatch's look at the message, and leaves _written alone because these
// methods note nothing there. The last error goes to the caller's catch block.
void KMEventDBHandler::commitWithRetries(KDbConnectionPtr& connection, int retries)
{
    for (int n = 0;;) {
        try {
            connection->commit();
            return;
        } catch (KException& e) {
            if (n >= retries || KDbMysqlWait::givenUp())
                throw;
            ++n;
            kDebugNotice(MON_LOG) << "DB Problem." << e.what() << ". Performing retry number:" << n;
            ::usleep(50 * 1000);
        }
    }
}

// Looks for a known phrase anywhere in the message, ignoring case, so whatever a driver puts
// around it does not matter: "Deadlock found when trying to get lock" matches by its first two
// words. False means that the transaction is taken to be still open, which writeIssue needs to
// know before it runs a lookup in it.
bool KMEventDBHandler::endsTransaction(const QString& error)
{
    // The databases' own words for the errors after which they have rolled back.
    // A lost MySQL connection takes its transaction with it; so does a deadlock,
    // and a write SQLite interrupted (a statement past its deadline on a
    // database another user may write). An interrupted read leaves the
    // transaction open, which the batch's recovery rolls back all the same.
    for (const char* text : {"database or disk is full", "disk I/O error", "out of memory", "interrupted",
                             "no such savepoint", "cannot rollback - no transaction is active", "server has gone away",
                             "lost connection to", "Deadlock found"})
        if (error.contains(QLatin1String(text), Qt::CaseInsensitive))
            return true;
    return false;
}

// Without a connection the answer is the one for a server. writeIssue uses it twice: to ask for an
// early commit of a new cluster issue, and to choose between the locking and the plain lookup.
bool KMEventDBHandler::publishesClusterIssues() const
{
    return !_connection || !_connection->isSQlite();
}

// Corrects memory only and rolls nothing back itself. It belongs after a batch's transaction is
// lost; without it, later events would refer to ids of rows that do not exist.
void KMEventDBHandler::forgetBatch()
{
    _clusterIssueToPublish = false;
    forgetTransactionWrites();
}

void KMEventDBHandler::forgetTransactionWrites()
{
    // Only what the memory says of rows that are gone must go: the rows of
    // earlier transactions stay, and so do their ids.
    for (const QByteArray& key : qAsConst(_written.newIssues))
        _issuesCache.remove(key);
    // Undone from the newest entry back, because a key can occur more than once. If a key stood at
    // event 5 and the batch wrote 8 and then 9, the notes hold 5 and 8; going backwards sets 8,
    // then 5. Forwards it would end at 8, a row that is gone. A noted 0 means that the key had no
    // event before, so it is removed.
    for (int i = _written.eventIds.size() - 1; i >= 0; --i) {
        const auto& entry = _written.eventIds.at(i);
        if (entry.second == 0)
            _aggKeyToEventId.remove(entry.first);
        else
            _aggKeyToEventId[entry.first] = entry.second;
    }
    // The flag, set in findOrInsertName, is true for a host and false for a script, and picks the
    // map to clean.
    for (const auto& name : qAsConst(_written.newNames))
        (name.first ? _vhostIds : _scriptIds).remove(name.second);
    // With the notes gone, a second call changes nothing.
    _written = TransactionWrites();
}

// Gives the row id of a name, trying the map, then a SELECT, then an INSERT. `ids` is either
// _vhostIds or _scriptIds, and the statement names must belong to the same table. The two log
// lines are passed in so that hosts and scripts keep their own wording.
int KMEventDBHandler::findOrInsertName(QHash<QByteArray, int>& ids, const char* lookup, const char* insert,
                                       const char* parameter, const QByteArray& name, const char* foundLine,
                                       const char* newLine)
{
    const auto known = ids.constFind(name);
    if (known != ids.constEnd()) {
        kDebug3(MON_LOG) << foundLine << known.value();
        return known.value();
    }
    const QString placeholder = QString::fromLatin1(parameter);
    KSafeSqlQuery& query = prepared(lookup);
    query.bindValue(placeholder, text(name));
    query.exec();
    // -1 stands for "no row". The query is finished before the insert so that the shared statement
    // holds no open result.
    int id = query.next() ? query.value(0).toInt() : -1;
    query.finish();
    if (id >= 0) {
        kDebug3(MON_LOG) << foundLine << id;
    } else {
        BatchStatement& add = batchStatement(insert);
        add.bindValue(placeholder, text(name));
        add.exec();
        id = add.lastInsertId();
        kDebug3(MON_LOG) << newLine << id;
        // Both maps have the same type, so the address tells which one was passed. Only inserted
        // names are noted: a name that was found has a row that does not depend on this
        // transaction.
        _written.newNames.append(qMakePair(&ids == &_vhostIds, name));
    }
    // A negative id is never remembered, so the next event with this name asks the database again.
    if (id >= 0)
        ids.insert(name, id);
    return id;
}

int KMEventDBHandler::writeVhost(const QByteArray& name)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::writeVhost-> VHost: " << name;
    return findOrInsertName(_vhostIds, "get_vhost_id", "new_vhost", ":vhost_name", name,
                            "KMEventDBHandler::writeVhost-> VHost already in DB. Id: ",
                            "KMEventDBHandler::writeVhost-> VHost no in DB. Inserting New with ID:");
}

int KMEventDBHandler::writeScript(const QByteArray& name)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::writeScript-> Script: " << name;
    return findOrInsertName(_scriptIds, "get_script_name_id", "new_script", ":script_name", name,
                            "KMEventDBHandler::writeScript-> Script already in DB. Id: ",
                            "KMEventDBHandler::writeScript-> Script no in DB. Inserting New. ID:");
}

// Adds a row on every call, without looking for an equal request. `vhostId` is an id as writeVhost
// returns it, and the result is what writeEvent takes as `requestId`. There is no retry here: an
// error goes straight to the caller, who has to deal with the open transaction.
int KMEventDBHandler::writeRequest(int vhostId, int https, const QByteArray& fullUrl, const QByteArray& get,
                                   const QByteArray& post, const QByteArray& cookie, const QByteArray& server,
                                   const QByteArray& session, const QByteArray& uri, const QByteArray& rawPostData,
                                   const QByteArray& files, const QByteArray& env, const QByteArray& phpVersion)
{
    BatchStatement& insert = batchStatement("new_request");
    insert.bindValue(QStringLiteral(":host"), vhostId);
    insert.bindValue(QStringLiteral(":https"), https);
    insert.bindValue(QStringLiteral(":full_url"), text(fullUrl));
    insert.bindValue(QStringLiteral(":get"), text(get));
    insert.bindValue(QStringLiteral(":post"), text(post));
    insert.bindValue(QStringLiteral(":cookie"), text(cookie));
    insert.bindValue(QStringLiteral(":var_server"), text(server));
    insert.bindValue(QStringLiteral(":session"), text(session));
    insert.bindValue(QStringLiteral(":uri"), text(uri));
    insert.bindValue(QStringLiteral(":raw_post_data"), text(rawPostData));
    insert.bindValue(QStringLiteral(":files"), text(files));
    insert.bindValue(QStringLiteral(":env"), text(env));
    insert.bindValue(QStringLiteral(":php_version"), text(phpVersion));
    insert.exec();
    const int id = insert.lastInsertId();
    kDebug3(MON_LOG) << "KMEventDBHandler::writeRequest: New Request inserted to DB with ID:" << id;
    return id;
}

// Loads this node's issue for the key into the cache unless one is there. A key without a row
// leaves the cache as it was, which writeIssue notices when it looks a second time. The MySQL and
// the Qt path differ only in how the row is fetched.
void KMEventDBHandler::doPopulateCacheWithAggKey(const QByteArray& aggKey)
{
    if (_issuesCache.find(aggKey))
        return;
    if (clientHandle(_connection->getDatabase())) {
        BatchStatement& lookup = batchStatement("get_issue_info");
        lookup.bindValue(QStringLiteral(":node_id"), text(_nodeId));
        lookup.bindValue(QStringLiteral(":node_id_to"), text(_nodeId));
        lookup.bindValue(QStringLiteral(":agg_key"), text(aggKey));
        QVector<qint64> row;
        if (!lookup.mysql->execFirstRow(row))
            return;
        kDebug3(MON_LOG) << "KMEventDBHandler::doPopulateCacheWithAggKey-> Issue found in the database AggKey:"
                         << aggKey;
        // Columns are taken by position, so the catalogue's SELECT must keep its order: issue id,
        // cluster issue id, a third number, status. The entry is not noted in _written, because
        // the row was not made by this handler's writeIssue and outlives a rollback.
        _issuesCache.insert(aggKey, int(row.at(0)), int(row.at(1)), int(row.at(2)),
                            KMIssue::ISSUE_STATUS_t(row.at(3)));
        return;
    }
    KSafeSqlQuery& query = prepared("get_issue_info");
    query.bindValue(QStringLiteral(":node_id"), text(_nodeId));
    query.bindValue(QStringLiteral(":node_id_to"), text(_nodeId));
    query.bindValue(QStringLiteral(":agg_key"), text(aggKey));
    query.exec();
    if (!query.next()) {
        query.finish();
        return;
    }
    kDebug3(MON_LOG) << "KMEventDBHandler::doPopulateCacheWithAggKey-> Issue found in the database AggKey:" << aggKey;
    _issuesCache.insert(aggKey, query.value(0).toInt(), query.value(1).toInt(), query.value(2).toInt(),
                        KMIssue::ISSUE_STATUS_t(query.value(3).toInt()));
    query.finish();
}

// Works on the cached issue alone; no statement runs. An unknown key gives false and a cluster id
// of -1. With `addCount`, a cached count of 4 and a `count` of 3 become 7; without it the issue is
// unchanged and only its cluster id is reported.
bool KMEventDBHandler::updateIssue(const QByteArray& aggKey, qint32 count, qint64 timestamp, bool addCount,
                                   qint32& clusterIssueId)
{
    Q_UNUSED(timestamp);
    clusterIssueId = -1;
    kDebug3(MON_LOG) << "KMEventDBHandler::updateIssue-> Updating Issue for AggKey:" << aggKey;
    KMIssue* issue = _issuesCache.find(aggKey);
    if (!issue) {
        kDebug1(MON_LOG) << "KMEventDBHandler::updateIssue-> no entry found in cache for aggKey:" << aggKey
                         << " skipping updateIssue";
        return false;
    }
    clusterIssueId = issue->getClusterIssueId();
    if (addCount)
        issue->setCount(issue->getCount() + count);
    return true;
}

// Gives the current event an issue: from the cache, then from the database, and last by inserting
// a cluster issue and this node's issue that refers to it. False has one meaning, a light event
// without a known issue, and then both output ids keep the caller's values. Database errors leave
// as exceptions.
bool KMEventDBHandler::writeIssue(const KMEventsReport* report, int& clusterIssueId, int& issueId)
{
    const KMEvent& e = report->getCurrentEvent();
    const QByteArray& k = e.getAggKey();

    // A cached issue that is not deleted gives the event its ids.
    auto cached = [&](const char* line) {
        KMIssue* issue = _issuesCache.find(k);
        if (!issue)
            return false;
        // A deleted issue must not collect new events. It has to leave the cache as well, because
        // doPopulateCacheWithAggKey returns early for a cached key. If the database still calls it
        // deleted, the second look drops it again and a new issue is inserted.
        if (issue->getStatus() == KMIssue::EST_DELETED) {
            _issuesCache.remove(k);
            return false;
        }
        const IssueId_t id = issue->getId();
        const IssueId_t clusterId = issue->getClusterIssueId();
        kDebug3(MON_LOG) << line << k;
        qint32 unused = -1;
        updateIssue(k, e.getRepeats(), e.getLastOccurance(), false, unused);
        clusterIssueId = clusterId;
        issueId = id;
        return true;
    };
    if (cached("KMEventDBHandler::writeIssue-> Issue already exists for AggKey:"))
        return true;
    doPopulateCacheWithAggKey(k);
    if (cached("KMEventDBHandler::writeIssue-> Issue NOW exists for AggKey:"))
        return true;

    // A light event may join an existing issue but does not start one, which is why this test
    // stands after both lookups.
    if (e.isLight()) {
        kDebug1(MON_LOG) << "Event for" << k << "will not be written as new issue since it is light.";
        return false;
    }

    kDebug3(MON_LOG) << "KMEventDBHandler::writeIssue-> Inserting New Cluster Issue to DB. AggKey:" << k;
    int clusterId = 0;
    // Inserting first and looking up only on failure leaves no gap: a check made beforehand could
    // find nothing while another node inserts the same key.
    try {
        BatchStatement& insert = batchStatement("new_cluster_issue");
        insert.bindValue(QStringLiteral(":agg_key"), text(k));
        insert.exec();
        clusterId = insert.lastInsertId();
        kDebug3(MON_LOG) << "KMEventDBHandler::writeIssue-> New Cluster Issue for AggKey" << k << "is" << clusterId;
        // The other nodes of a cluster must see the new cluster issue at
        // once: the database stage commits as soon as this event's writes are
        // whole (never before, so a failing event leaves none of its rows).
        // On SQLite one writer has the file: it waits for the batch's commit.
        if (publishesClusterIssues())
            _clusterIssueToPublish = true;
    } catch (KException& e) {
        // A database that ended the transaction has nothing to look up in.
        if (endsTransaction(QString::fromUtf8(e.what())))
            throw;
        // Another node (or an earlier, deleted issue of this node) made the
        // key's cluster issue: use it. The failed insert leaves the open
        // transaction as it was. On a server the row may have been committed
        // after this transaction's first read: a locking read sees it, a
        // plain one reads the transaction's snapshot and would lose the event.
        KSafeSqlQuery& lookup =
            publishesClusterIssues()
                ? preparedText("get_cluster_issue_by_agg_key_committed",
                               QStringLiteral("SELECT id FROM cluster_issues WHERE agg_key=:agg_key LOCK IN SHARE MODE"))
                : prepared("get_cluster_issue_by_agg_key");
        lookup.bindValue(QStringLiteral(":agg_key"), text(k));
        lookup.exec();
        if (!lookup.next()) {
            lookup.finish();
            // Reached when the insert failed and no row has the key either. Without a cluster
            // issue id the new issue would have nothing to refer to, so the event cannot be
            // stored.
            throw KException(QStringLiteral("KMEventDBHandler::writeIssue-> No cluster issue could be made or found "
                                            "for AggKey: %1")
                                 .arg(QString::fromLatin1(k)),
                             __FILE__, __LINE__);
        }
        clusterId = lookup.value(0).toInt();
        lookup.finish();
        kDebug3(MON_LOG) << "KMEventDBHandler::writeIssue-> Old Cluster Issue for AggKey" << k << "is" << clusterId;
    }

    _connection->beginTransaction();
    kDebug3(MON_LOG) << "KMEventDBHandler::writeIssue-> Inserting New Issue to DB. AggKey:" << k;
    BatchStatement& insert = batchStatement("new_issue");
    insert.bindValue(QStringLiteral(":agg_key"), text(k));
    insert.bindValue(QStringLiteral(":cluster_issue_id"), clusterId);
    insert.bindValue(QStringLiteral(":node_id"), text(_nodeId));
    insert.bindValue(QStringLiteral(":rule_name"), text(e.getMatchedRuleName()));
    insert.bindValue(QStringLiteral(":event_type"), qint32(e.getEventType()));
    insert.bindValue(QStringLiteral(":severity"), qint32(e.getSeverity()));
    insert.bindValue(QStringLiteral(":agg_hint"), text(e.getAggHint()));
    insert.bindValue(QStringLiteral(":full_url"), text(report->getRequest().getFullUrl()));
    insert.bindValue(QStringLiteral(":function_name"), text(e.getLocFunctionName()));
    insert.bindValue(QStringLiteral(":file_name"), text(e.getLocFileName()));
    insert.bindValue(QStringLiteral(":line"), e.getLocLine());
    insert.bindValue(QStringLiteral(":status"), qint32(KMIssue::EST_NEW));
    insert.exec();
    const int id = insert.lastInsertId();
    // Cached before the commit, so that further events of this batch with the same key find the
    // issue without a query. The note in newIssues lets a rollback take the entry out again.
    _issuesCache.insert(k, id, clusterId, 0, KMIssue::EST_NEW);
    _written.newIssues.append(k);
    clusterIssueId = clusterId;
    issueId = id;
    return true;
}

// Inserts one event row that refers to rows already written: the issue, its cluster issue, the
// request and the script. The first and last timestamps start out equal. The returned id is what
// the job, argument, attribute and rule writers take as `eventId`.
int KMEventDBHandler::writeEvent(int issueId, int clusterIssueId, int eventType, int requestId, int scriptId,
                                 KMonitorDefines::EVENT_SEVERITY_t severity, const QByteArray& aggKey,
                                 qint64 timestamp, int repeats, const QByteArray& aggHint,
                                 const QByteArray& extraData, int tracerEventNum, const QByteArray& tracerDumpFile,
                                 int appId)
{
    BatchStatement& insert = batchStatement("new_event");
    insert.bindValue(QStringLiteral(":issue_id"), issueId);
    insert.bindValue(QStringLiteral(":request_id"), requestId);
    insert.bindValue(QStringLiteral(":script_id"), scriptId);
    insert.bindValue(QStringLiteral(":event_type"), eventType);
    insert.bindValue(QStringLiteral(":severity"), qint32(severity));
    insert.bindValue(QStringLiteral(":agg_key"), text(aggKey));
    insert.bindValue(QStringLiteral(":repeats"), repeats);
    insert.bindValue(QStringLiteral(":first_timestamp"), quint64(timestamp));
    insert.bindValue(QStringLiteral(":last_timestamp"), quint64(timestamp));
    insert.bindValue(QStringLiteral(":agg_hint"), text(aggHint));
    insert.bindValue(QStringLiteral(":extra_data"), text(extraData));
    insert.bindValue(QStringLiteral(":tracer_event_num"), tracerEventNum);
    insert.bindValue(QStringLiteral(":tracer_dump_file"), text(tracerDumpFile));
    insert.bindValue(QStringLiteral(":node_id"), text(_nodeId));
    insert.bindValue(QStringLiteral(":cluster_issue_id"), clusterIssueId);
    insert.bindValue(QStringLiteral(":app_id"), appId);
    insert.exec();
    const int id = insert.lastInsertId();
    kDebug3(MON_LOG) << "KMEventDBHandler::writeEvent: Inserting event to DB with id:" << id << "App ID:" << appId
                     << "Node ID: " << _nodeId << ", AggKey: " << aggKey;
    // The former id must be read before the next assignment overwrites it, so that
    // forgetTransactionWrites can restore it. For a key's first event 0 is noted; if event 12
    // follows event 9, the note is 9.
    const auto previous = _aggKeyToEventId.constFind(aggKey);
    _written.eventIds.append(qMakePair(aggKey, previous == _aggKeyToEventId.constEnd() ? 0 : previous.value()));
    _aggKeyToEventId[aggKey] = id;
    return id;
}

void KMEventDBHandler::writeEventJob(int eventId, int jobId)
{
    BatchStatement& insert = batchStatement("new_event_job");
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    insert.bindValue(QStringLiteral(":job_id"), jobId);
    insert.exec();
}

// Joins the id and both texts without a separator and returns the 20 raw bytes of their SHA-1, not
// hex digits: 12, "GET" and "a" are hashed as "12GETa". Both values pass through text() first, so
// the hash covers what the row stores. All three go into one arg() call, which leaves a "%1"
// inside a value as it is.
QByteArray KMEventDBHandler::requestComponentHash(int clusterIssueId, const QByteArray& name, const QByteArray& value)
{
    const QString row =
        QStringLiteral("%1%2%3").arg(QString::number(clusterIssueId), text(name).toString(), text(value).toString());
    return QCryptographicHash::hash(row.toUtf8(), QCryptographicHash::Sha1);
}

void KMEventDBHandler::writeRequestComponents(int clusterIssueId,
                                              const QList<QPair<QByteArray, QByteArray>>& components)
{
    // Both forms leave a row that already exists under a unique key as it is, without an error:
    // SQLite skips the insert, and MySQL sets a column to its own value. The same component can
    // therefore come with many events.
    const QString sql = _connection->getKdb() && _connection->getKdb()->getDbType() == QLatin1String("QSQLITE")
        ? QStringLiteral("INSERT OR IGNORE INTO request_components (id, cluster_issue_id, comp_name, comp_value, "
                         "unique_hash) VALUES (NULL, :cluster_issue_id, :comp_name, :comp_value, :unique_hash)")
        : QStringLiteral("INSERT INTO request_components (id, cluster_issue_id, comp_name, comp_value, unique_hash) "
                         "VALUES (NULL, :cluster_issue_id, :comp_name, :comp_value, :unique_hash) ON DUPLICATE KEY "
                         "UPDATE cluster_issue_id=cluster_issue_id ");
    for (const auto& component : components) {
        // Prepared in the first round only; later rounds get the same statement and bind all four
        // values anew.
        BatchStatement& insert = batchStatement("request_components", sql);
        insert.bindValue(QStringLiteral(":cluster_issue_id"), clusterIssueId);
        insert.bindValue(QStringLiteral(":comp_name"), text(component.first));
        insert.bindValue(QStringLiteral(":comp_value"), text(component.second));
        insert.bindValue(QStringLiteral(":unique_hash"),
                         requestComponentHash(clusterIssueId, component.first, component.second));
        insert.execWithRetries(kStatementRetries);
    }
}

void KMEventDBHandler::writeMatchedRule(int ruleId, int eventId, const QString& ruleName,
                                        const QString& ruleDescription)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::writeMatchedRule: Event Id" << eventId;
    BatchStatement& insert = batchStatement("new_matched_rule");
    insert.bindValue(QStringLiteral(":rule_id"), ruleId);
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    // A null QString would be bound as SQL NULL, so a missing name or description is stored as
    // empty text.
    insert.bindValue(QStringLiteral(":rule_name"), ruleName.isNull() ? QStringLiteral("") : ruleName);
    insert.bindValue(QStringLiteral(":rule_description"),
                     ruleDescription.isNull() ? QStringLiteral("") : ruleDescription);
    insert.exec();
}

// Folds the event's instructions into at most one row. Type 0 supplies the email and type 1 the
// URL; other types are passed over, and a later instruction replaces an earlier one of its type.
// Mail to a, mail to b and URL u give one row with u and b.
void KMEventDBHandler::writeEventActions(const KMEventsReport* report)
{
    const KMEvent& e = report->getCurrentEvent();
    QString url;
    QString email;
    for (const KMActionInstructions& instruction : e.getActionsInstructionsList()) {
        if (instruction.getType() == 0)
            email = text(instruction.getSendMailTo()).toString();
        else if (instruction.getType() == 1)
            url = instruction.getActionURL();
    }
    if (url.isEmpty() && email.isEmpty())
        return;
    BatchStatement& insert = batchStatement(
        "event_actions",
        QStringLiteral("INSERT INTO event_actions (event_id, url, email) VALUES (:event_id, :url, :email)"));
    // The id comes from the event itself, so it must have been set there before this call.
    insert.bindValue(QStringLiteral(":event_id"), e.getEventId());
    // A typed null variant stores SQL NULL for the part that is missing, unlike text(), which
    // keeps an empty string.
    insert.bindValue(QStringLiteral(":url"), url.isEmpty() ? QVariant(QVariant::String) : QVariant(url));
    insert.bindValue(QStringLiteral(":email"), email.isEmpty() ? QVariant(QVariant::String) : QVariant(email));
    insert.execWithRetries(kStatementRetries);
}

void KMEventDBHandler::writeFuncArg(int eventId, int argNo, const QByteArray& value)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::addFuncArg: adding func arg";
    BatchStatement& insert = batchStatement("new_func_arg");
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    insert.bindValue(QStringLiteral(":argno"), argNo);
    // Bound as raw bytes, without text(), so nothing after a NUL is cut off.
    insert.bindValue(QStringLiteral(":argvalue"), value);
    insert.exec();
}

void KMEventDBHandler::addSerializedBacktrace(int eventId, const QByteArray& bytes)
{
    addAttribute(eventId, ATTRIBUTE_BACKTRACE, bytes);
}

void KMEventDBHandler::addSerializedExtraData(int eventId, const QByteArray& bytes)
{
    addAttribute(eventId, ATTRIBUTE_EXTRA_DATA, bytes);
}

// Stores both attributes with one statement when both are present, which saves a round trip to a
// server. If one is empty, only the other gets a row; if both are, nothing is written.
void KMEventDBHandler::addSerializedBacktraceAndExtraData(int eventId, const QByteArray& backtrace,
                                                          const QByteArray& extraData)
{
    if (backtrace.isEmpty() || extraData.isEmpty()) {
        if (!backtrace.isEmpty())
            addSerializedBacktrace(eventId, backtrace);
        if (!extraData.isEmpty())
            addSerializedExtraData(eventId, extraData);
        return;
    }
    // The rows of new_attribute, in the same order, in one statement.
    BatchStatement& insert = batchStatement(
        "new_attributes_pair",
        QStringLiteral("INSERT INTO event_attributes (id, event_id, attribute_id, value_str) VALUES (NULL, "
                       ":event_id, :attribute_id, :value_str), (NULL, :event_id2, :attribute_id2, :value_str2)"));
    // The second row has parameter names of its own because its attribute id and value differ, so
    // the event id is bound twice.
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    insert.bindValue(QStringLiteral(":attribute_id"), ATTRIBUTE_BACKTRACE);
    insert.bindValue(QStringLiteral(":value_str"), backtrace);
    insert.bindValue(QStringLiteral(":event_id2"), eventId);
    insert.bindValue(QStringLiteral(":attribute_id2"), ATTRIBUTE_EXTRA_DATA);
    insert.bindValue(QStringLiteral(":value_str2"), extraData);
    insert.exec();
}

// Serialized data is bound as a byte array: decoding it as UTF-8 or cutting it at a NUL, as text()
// does, would damage it.
void KMEventDBHandler::addAttribute(int eventId, int attributeId, const QByteArray& bytes)
{
    BatchStatement& insert = batchStatement("new_attribute");
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    insert.bindValue(QStringLiteral(":attribute_id"), attributeId);
    insert.bindValue(QStringLiteral(":value_str"), bytes);
    insert.exec();
}

void KMEventDBHandler::writeRequestUidInfo(const QByteArray& requestUid, int requestId, int eventId)
{
    BatchStatement& insert = batchStatement("new_request_uid");
    insert.bindValue(QStringLiteral(":request_id_str"), text(requestUid));
    insert.bindValue(QStringLiteral(":request_id"), requestId);
    insert.bindValue(QStringLiteral(":event_id"), eventId);
    // The time of this write in seconds since the epoch, not the time of the event.
    insert.bindValue(QStringLiteral(":last_updated"), now());
    insert.execWithRetries(kStatementRetries);
}

// For a caller that knows the event but not its request: the request id is read from the event's
// row and passed to the overload above. Nothing is written when the key has no cached issue or
// that issue has no cluster issue (-1), so the issue must have been cached before.
void KMEventDBHandler::writeRequestUidInfo(const QByteArray& requestUid, const QByteArray& aggKey, int eventId)
{
    const KMIssue* issue = _issuesCache.find(aggKey);
    if (!issue || issue->getClusterIssueId() == -1)
        return;
    // The link names the request of the event's row, so it lives exactly as
    // long as that request (the issues module drops links to vanished requests).
    int requestId = -1;
    KSafeSqlQuery& lookup =
        preparedText("request_of_event", QStringLiteral("SELECT request_id FROM events WHERE event_id = :event_id"));
    lookup.bindValue(QStringLiteral(":event_id"), eventId);
    lookup.exec();
    if (lookup.next())
        requestId = lookup.value(0).toInt();
    // The SELECT is closed before the overload writes, so the shared statement keeps no result
    // open during the insert.
    lookup.finish();
    writeRequestUidInfo(requestUid, requestId, eventId);
}

// Applies to the newest event that this handler has written for the key. The map holds only events
// written since the caches were last cleared, so a key can be unknown although the database has
// events for it. Then 0 is returned, no statement runs, and the caller can tell that nothing was
// updated.
int KMEventDBHandler::updateEvent(const QByteArray& aggKey, qint32 count, qint64 timestamp)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::updateEvent for aggKey:" << aggKey << ", Current count:" << count;
    const auto it = _aggKeyToEventId.constFind(aggKey);
    if (it == _aggKeyToEventId.constEnd()) {
        kDebug1(MON_LOG) << "KMEventDBHandler::updateEvent could not mapped aggregation key:" << aggKey
                         << ", to event ID!";
        return 0;
    }
    BatchStatement& update = batchStatement("update_event");
    update.bindValue(QStringLiteral(":timestamp"), timestamp);
    update.bindValue(QStringLiteral(":id"), it.value());
    update.bindValue(QStringLiteral(":repeats"), count);
    update.exec();
    return it.value();
}

// The result says whether the key has a known event, not whether the write worked: a database
// error is logged and still gives true.
bool KMEventDBHandler::updateEventForTracing(const QByteArray& aggKey, const QByteArray& dumpFileName,
                                             qint32 tracerEventNum)
{
    kDebug1(MON_LOG) << "KMEventDBHandler::updateEventForTracing agg_key =" << aggKey
                     << ", traceDumpFileName =" << dumpFileName << " traceDumpFileName=" << dumpFileName;
    const auto it = _aggKeyToEventId.constFind(aggKey);
    if (it == _aggKeyToEventId.constEnd())
        return false;
    try {
        BatchStatement& update = batchStatement("update_event_for_tracing");
        update.bindValue(QStringLiteral(":tracer_event_num"), tracerEventNum);
        update.bindValue(QStringLiteral(":dump_file"), text(dumpFileName));
        update.bindValue(QStringLiteral(":id"), it.value());
        update.exec();
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "KMEventDBHandler::updateEventForTracing failed: " << e.what();
    }
    return true;
}

void KMEventDBHandler::changeIssueStatus(const QByteArray& aggKey, KMIssue::ISSUE_STATUS_t status)
{
    kDebug1(MON_LOG) << "KMEventDBHandler::changeIssueStatus agg_key =" << aggKey << ", status =" << qint32(status);
    KDbConnectionPtr conn;
    bool own = true;
    try {
        conn = pooledConnection();
        // Asked before KDbTransaction is made, since afterwards the connection is in a transaction
        // in both cases. When it was in one already, the commit is left to whoever began it and
        // errors are thrown on, because that transaction's fate is not decided here. Otherwise a
        // failure is only logged.
        own = !conn->isInTransaction();
        KDbTransaction transaction(conn.Get());
        KSafeSqlQuery update = conn->createQuery(QStringLiteral("change_issue_status"));
        update.bindValue(QStringLiteral(":agg_key"), text(aggKey));
        update.bindValue(QStringLiteral(":status"), qint32(status));
        update.execWithRetries(MON_LOG, kStatementRetries);
        if (own)
            commitWithRetries(conn, 3);
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "changeIssueStatus failed: " << e.what();
        // What this began is rolled back; a caller's transaction is the caller's.
        if (!own)
            throw;
    }
}

void KMEventDBHandler::changeIssuesStatus(const QList<QByteArray>& aggKeys, KMIssue::ISSUE_STATUS_t status)
{
    kDebug1(MON_LOG) << "KMEventDBHandler::changeIssuesStatus status =" << qint32(status);
    KDbConnectionPtr conn;
    bool own = true;
    try {
        conn = pooledConnection();
        own = !conn->isInTransaction();
        KDbTransaction transaction(conn.Get());
        // MySQL rejects an empty "IN ()", so without keys no statement is built.
        if (!aggKeys.isEmpty()) {
            // Every key is a bound value of its own: keys are never SQL text.
            QStringList placeholders;
            // Three keys give :agg_key0, :agg_key1 and :agg_key2. The binding loop below walks the
            // same index, so placeholder i always receives key i.
            for (int i = 0; i < aggKeys.size(); ++i)
                placeholders << QStringLiteral(":agg_key%1").arg(i);
            KSafeSqlQuery update(conn->getDatabase(), true);
            update.prepare(QStringLiteral("UPDATE issues SET status=:status WHERE agg_key IN (%1)")
                               .arg(placeholders.join(QLatin1String(", "))));
            update.bindValue(QStringLiteral(":status"), qint32(status));
            for (int i = 0; i < aggKeys.size(); ++i)
                update.bindValue(placeholders.at(i), text(aggKeys.at(i)));
            update.execWithRetries(MON_LOG, kStatementRetries);
        }
        if (own)
            commitWithRetries(conn, 3);
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "changeIssueStatus failed: " << e.what();
        // What this began is rolled back; a caller's transaction is the caller's.
        if (!own)
            throw;
    }
}

// Leaves the database alone. The next event with this key misses the cache, and writeIssue reads
// the issue's current row.
void KMEventDBHandler::deleteIssueFromCache(const QByteArray& aggKey)
{
    kDebug2(MON_LOG) << "KMEventDBHandler::deleteIssueFromCache";
    kDebug3(MON_LOG) << "deleteIssue got: aggregation key: " << aggKey;
    _aggKeyToEventId.remove(aggKey);
    _issuesCache.remove(aggKey);
}

void KMEventDBHandler::deleteIssue(const QByteArray& aggKey, qint32 issueId)
{
    kDebug1(MON_LOG) << "KMEventDBHandler::deleteIssue";
    kDebug3(MON_LOG) << "deleteIssue got: issue no. " << issueId << " aggregation key: " << aggKey;
    deleteIssues(QList<QByteArray>() << aggKey, QList<qint32>() << issueId);
}

// Removes issues together with their events, the rows hanging on those events, and requests that
// no other event uses. The two lists are used independently and need not be of equal length or
// order: keys clean the maps and find further issue ids, and ids name issues directly.
void KMEventDBHandler::deleteIssues(const QList<QByteArray>& aggKeys, const QList<qint32>& issueIds)
{
    kDebug1(MON_LOG) << "KMEventDBHandler::deleteIssues";
    kDebug3(MON_LOG) << "deleteIssues got: " << issueIds.size() << "issues";
    // Done before any database work, so the entries are gone even if the deletion fails; the issue
    // is then read from the database when its next event comes.
    for (const QByteArray& key : aggKeys) {
        _aggKeyToEventId.remove(key);
        _issuesCache.remove(key);
    }
    KDbConnectionPtr conn;
    bool own = true;
    try {
        conn = pooledConnection();
        own = !conn->isInTransaction();
        KDbTransaction transaction(conn.Get());
        // The rows of every node that carry one of the keys go too: a sender
        // that knows the issue by its key need not know each node's row id.
        QList<qint32> ids = issueIds;
        // The set keeps an id that is both given and found by key from being handled twice: with
        // ids 4 given and rows 4 and 9 found, the list becomes 4, 9.
        QSet<qint32> known(issueIds.begin(), issueIds.end());
        for (const QByteArray& key : aggKeys) {
            // An empty key names no particular issue; the query would select every issue stored
            // with an empty key.
            if (key.isEmpty())
                continue;
            KSafeSqlQuery rows(conn->getDatabase(), true);
            rows.prepare(QStringLiteral("SELECT id FROM issues WHERE agg_key = :agg_key"));
            rows.bindValue(QStringLiteral(":agg_key"), text(key));
            rows.execWithRetries(MON_LOG, kStatementRetries);
            while (rows.next()) {
                const qint32 id = rows.value(0).toInt();
                if (!known.contains(id)) {
                    known.insert(id);
                    ids << id;
                }
            }
        }
        for (qint32 issueId : qAsConst(ids)) {
            KSafeSqlQuery events = conn->createQuery(QStringLiteral("get_issue_events"));
            events.bindValue(QStringLiteral(":issue_id"), issueId);
            events.exec();
            // The rows are collected before anything is deleted, since the request ids are still
            // needed once the events are gone.
            QList<QPair<qint64, qint64>> rows;
            const int eventColumn = events.record().indexOf(QStringLiteral("event_id"));
            const int requestColumn = events.record().indexOf(QStringLiteral("request_id"));
            while (events.next())
                rows.append(qMakePair(events.value(eventColumn).toLongLong(), events.value(requestColumn).toLongLong()));
            if (!rows.isEmpty()) {
                QStringList ids;
                for (const auto& row : qAsConst(rows))
                    ids << QString::number(row.first);
                const QString list = ids.join(QLatin1Char(','));
                kDebug3(MON_LOG) << "deleteIssue got: event ids list: " << list;
                // Ids are numbers read from the database, never outside text.
                for (const char* sql : {"DELETE FROM backtraces WHERE event_id IN (%1)",
                                        "DELETE FROM event_attributes WHERE event_id IN (%1)",
                                        "DELETE FROM func_args WHERE event_id IN (%1)",
                                        "DELETE FROM matched_rules WHERE event_id IN (%1)",
                                        "DELETE FROM event_tags WHERE event_id IN (%1)",
                                        "DELETE FROM events WHERE event_id IN (%1)"}) {
                    KSafeSqlQuery del(conn->getDatabase(), true);
                    del.exec(QString::fromLatin1(sql).arg(list));
                }
            }
            // Must follow the deletion of the events, so that the count sees only those that
            // remain. If request 7 belongs to an event of this issue and to one of another, the
            // count is 1 and the request stays. If two events of this issue shared it, both rounds
            // count 0 and the second delete finds nothing.
            for (const auto& row : qAsConst(rows)) {
                kDebug3(MON_LOG) << "deleteIssue got: event no. " << row.first << " with request no. " << row.second;
                KSafeSqlQuery count = conn->createQuery(QStringLiteral("get_events_count_by_request_id"));
                count.bindValue(QStringLiteral(":request_id"), row.second);
                count.exec();
                const qint64 n = count.next() ? count.value(0).toLongLong() : 0;
                kDebug3(MON_LOG) << "deleteIssue got: There are " << n << " events found with request no. "
                                 << row.second;
                if (n == 0) {
                    kDebug3(MON_LOG) << "deleteIssue got: no other events found with request no. " << row.second
                                     << "- will delete it";
                    KSafeSqlQuery del = conn->createQuery(QStringLiteral("delete_request"));
                    del.bindValue(QStringLiteral(":request_id"), row.second);
                    del.exec();
                }
            }
            KSafeSqlQuery del = conn->createQuery(QStringLiteral("delete_issue"));
            del.bindValue(QStringLiteral(":issue_id"), issueId);
            del.exec();
        }
        // One transaction spans all the issues, so when it was begun here an error at the last one
        // undoes the whole call.
        transaction.commit();
    } catch (KException& e) {
        kDebugWarning(MON_LOG) << "deleteIssue failed: " << e.what();
        // What this began is rolled back; a caller's transaction is the caller's.
        if (!own)
            throw;
    }
}

void KMEventDBHandler::clearCache()
{
    kDebug3(MON_LOG) << "KMEventDBHandler::clearCache() clearing database cache";
    _aggKeyToEventId.clear();
    _issuesCache.clear();
    _vhostIds.clear();
    _scriptIds.clear();
    // The notes have to go with the maps. Otherwise a later rollback would write former event ids
    // back into the emptied _aggKeyToEventId.
    _written = TransactionWrites();
}

void KMEventDBHandler::clear()
{
    kDebug1(MON_LOG) << "KMEventDBHandler::clear";
    KDbConnectionPtr conn;
    bool own = true;
    try {
        conn = pooledConnection();
        // False when the connection is already in a transaction, in which case an error below is
        // thrown on to the one who began it.
        own = !conn->isInTransaction();
        KDbTransaction transaction(conn.Get());
        for (const char* name : {"delete_all_events", "delete_all_issues", "delete_all_cluster_issues",
                                 "delete_all_vhosts", "delete_all_scripts", "delete_all_func_args",
                                 "delete_all_events_attributes", "delete_all_backtraces", "delete_all_requests",
                                 "delete_all_matched_rules", "delete_all_events_tags"}) {
            KSafeSqlQuery del = conn->createQuery(QString::fromLatin1(name));
            del.exec();
        }
        transaction.commit();
    } catch (KException& e) {
        kDebug1(MON_LOG) << "deleteAllEvents failed: " << e.what();
        // What this began is rolled back; a caller's transaction is the caller's.
        if (!own)
            throw;
        return;
    }
    // Reached only after the commit. On a failure the rows are still there, and the maps, which
    // still match them, are kept.
    clearCache();
}

// Reads statistics for this node over a pooled connection, apart from the batch. An error is
// logged and gives an empty list, just as a period without events does, so the caller cannot tell
// the two apart from the result.
QList<KMEventsStats> KMEventDBHandler::getCountByType(qint64 firstTimestamp, qint64 lastTimestamp)
{
    kDebug3(MON_LOG) << "KMEventDBHandler::getCountByType first timestamp" << firstTimestamp << "last timestamp"
                     << lastTimestamp;
    QList<KMEventsStats> result;
    try {
        KDbConnectionPtr conn = pooledConnection();
        KSafeSqlQuery query = conn->createQuery(QStringLiteral("get_count_by_type"));
        query.bindValue(QStringLiteral(":first_timestamp1"), firstTimestamp);
        query.bindValue(QStringLiteral(":first_timestamp2"), firstTimestamp);
        query.bindValue(QStringLiteral(":last_timestamp"), lastTimestamp);
        // Bound as a number here, while the inserts bind the node id as text. An id that is not a
        // decimal number becomes 0.
        query.bindValue(QStringLiteral(":node_id"), _nodeId.toLongLong());
        query.exec();
        // Values are read by position, so the catalogue's SELECT must keep the order application,
        // event, type, count, last timestamp, severity.
        while (query.next()) {
            KMEventsStats stats;
            stats.appId = query.value(0).toInt();
            stats.eventId = query.value(1).toLongLong();
            stats.eventType = query.value(2).toInt();
            stats.count = query.value(3).toLongLong();
            stats.lastTimestamp = query.value(4).toLongLong();
            stats.severity = query.value(5).toInt();
            result.append(stats);
        }
    } catch (KException& e) {
        kDebugError(MON_LOG) << "Update statistics:" << e.what();
        // Rows read before the error are thrown away, so the caller never gets partial statistics.
        result.clear();
    }
    return result;
}
