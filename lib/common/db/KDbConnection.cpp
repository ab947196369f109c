/*
 * Runs transactions and named statements over one QtSql connection. A catalogue name is turned
 * into SQL text through the shared reader, and the text into a prepared query; on SQLite that
 * query is then kept, first by text and then by name. Each change of the transaction flag is
 * paired with kdbSetTransactionOpen on the same connection. Failures to begin or commit surface as
 * KException, while a rollback reports nothing. Kept statements must be gone before the connection
 * closes, which fixes the order of the destructor.
 */
#include "KDbConnection.h"

#include "KDb.h"
#include "KDbMysqlWait.h"
#include "KDbTransactionMark.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

KDbConnection::KDbConnection(QSqlDatabase qdb, KDb* conn, KDbConfigReader* configReader, bool autoCommit)
    : m_kdb(conn)
    , m_conn(qdb)
    , m_autoCommit(autoCommit)
    , m_configReader(configReader)
    , m_isTempConnection(0)
    , m_isSQlite(conn && conn->getDbType() == QLatin1String("QSQLITE"))
    , m_inTransaction(false)
{
}

// With no pool and no catalogue, createQuery and preparedQuery throw here, while preparedStatement
// still works since it takes the text itself.
KDbConnection::KDbConnection(QSqlDatabase qdb)
    : m_kdb(nullptr)
    , m_conn(qdb)
    , m_autoCommit(false)
    , m_configReader(nullptr)
    , m_isTempConnection(0)
    , m_isSQlite(qdb.driverName().contains(QLatin1String("SQLITE"), Qt::CaseInsensitive))
    , m_inTransaction(false)
{
}

KDbConnection::~KDbConnection()
{
    // Kept statements go before the connection they were prepared on.
    m_preparedByName.clear();
    // This map owns the queries; the name map cleared above held only pointers to the same
    // objects.
    qDeleteAll(m_prepared);
    m_prepared.clear();
    for (std::unique_ptr<QSqlQuery>& statement : m_transactionStatements)
        statement.reset();
    if (m_conn.isOpen()) {
        // The transaction is ended through the driver, as the statements kept for that were
        // dropped just above.
        if (m_inTransaction) {
            if (m_autoCommit)
                m_conn.commit();
            else
                m_conn.rollback();
            kdbSetTransactionOpen(m_conn, false);
        }
        m_conn.close();
    }
    m_inTransaction = false;
}

bool KDbConnection::runTransactionStatement(TransactionStatement which, QSqlError* error)
{
    if (!m_isSQlite) {
        const bool ok = which == Begin ? m_conn.transaction() : which == Commit ? m_conn.commit() : m_conn.rollback();
        if (!ok && error)
            *error = m_conn.lastError();
        return ok;
    }
    // The enum value indexes both this array and the texts below, so their orders must match:
    // Commit is 1 and picks "COMMIT".
    std::unique_ptr<QSqlQuery>& statement = m_transactionStatements[which];
    if (!statement) {
        static const char* const texts[] = {"BEGIN", "COMMIT", "ROLLBACK"};
        statement.reset(new QSqlQuery(m_conn));
        if (!statement->prepare(QString::fromLatin1(texts[which]))) {
            if (error)
                *error = statement->lastError();
            // An unprepared statement is not kept, so the next call prepares afresh instead of
            // running a broken one.
            statement.reset();
            return false;
        }
    }
    if (statement->exec())
        return true;
    if (error)
        *error = statement->lastError();
    return false;
}

void KDbConnection::beginTransaction()
{
    // Begins do not nest or count: a second one joins the open transaction, and the first commit
    // ends it for both.
    if (m_inTransaction)
        return;
    QSqlError error;
    if (runTransactionStatement(Begin, &error)) {
        m_inTransaction = true;
        kdbSetTransactionOpen(m_conn, true);
        return;
    }
    // A stop that gave the server up does not wait on it once more.
    if (kdbIsLostConnectionError(error) && !KDbMysqlWait::givenUp()) {
        // Closing and opening again replaces the lost session, using the credentials m_conn still
        // holds. BEGIN is then tried once more, and its error overwrites the first, so the
        // exception names the latest failure.
        m_conn.close();
        if (!m_conn.open(m_conn.userName(), m_conn.password()))
            KDbMysqlWait::openingFailed();
        if (runTransactionStatement(Begin, &error)) {
            m_inTransaction = true;
            kdbSetTransactionOpen(m_conn, true);
            return;
        }
    }
    m_inTransaction = false;
    throw KException(QStringLiteral("Begin transaction operation failed, reason: ") + error.text());
}

void KDbConnection::commit()
{
    QSqlError error;
    // On failure the flag stays set, so the caller can still roll back and the destructor still
    // sees a transaction to end.
    if (!runTransactionStatement(Commit, &error))
        throw KException(QStringLiteral("Commit operation failed, reason: ") + error.text());
    m_inTransaction = false;
    kdbSetTransactionOpen(m_conn, false);
}

void KDbConnection::commitWithRetries(size_t retries)
{
    QString message;
    // With retries = 3 and a lock that persists, COMMIT runs three times, each followed by a
    // pause, and the last message is thrown after the loop. An error not worth retrying leaves at
    // once.
    for (size_t attempt = 0; attempt < retries; ++attempt) {
        QSqlError error;
        if (runTransactionStatement(Commit, &error)) {
            m_inTransaction = false;
            kdbSetTransactionOpen(m_conn, false);
            return;
        }
        message = QStringLiteral("Commit operation failed, reason: ") + error.text();
        if (KDbMysqlWait::givenUp() || !kdbShouldRetryOnSqlError(message))
            throw KException(message);
        KDbMysqlWait::pauseBeforeRetry(500);
    }
    throw KException(message);
}

void KDbConnection::rollback()
{
    // The outcome is ignored: the transaction counts as ended even if the statement fails.
    runTransactionStatement(Rollback, nullptr);
    m_inTransaction = false;
    kdbSetTransactionOpen(m_conn, false);
}

QString KDbConnection::catalogueStatement(const QString& queryName) const
{
    if (!m_configReader)
        throw KException("NULL ConfigReader, can not create SqlQuery");
    const QString statement = m_configReader->getStatement(queryName);
    // An unknown name and a name stored with empty SQL look the same here, and both throw.
    if (statement.isEmpty())
        throw KException(QStringLiteral("No such query: ") + queryName);
    return statement;
}

KSafeSqlQuery KDbConnection::createQuery(const QString& queryName)
{
    KSafeSqlQuery query(m_conn, true);
    query.prepare(catalogueStatement(queryName));
    return query;
}

KSafeSqlQuery KDbConnection::preparedQuery(const QString& queryName)
{
    // Found by its short name, a kept statement costs no look-up of its text
    // in the catalogue and no hash of that text (hundreds of characters).
    const auto named = m_preparedByName.constFind(queryName);
    if (named != m_preparedByName.constEnd())
        return **named;
    const QString statement = catalogueStatement(queryName);
    KSafeSqlQuery query = preparedStatement(statement);
    // The lookup finds nothing when the driver's statements are not kept, so the name map stays
    // empty there. Two names with identical SQL share one kept query.
    const auto kept = m_prepared.constFind(statement);
    if (kept != m_prepared.constEnd())
        m_preparedByName.insert(queryName, *kept);
    return query;
}

KSafeSqlQuery KDbConnection::preparedStatement(const QString& statement)
{
    const auto kept = m_prepared.constFind(statement);
    if (kept != m_prepared.constEnd())
        return **kept;
    KSafeSqlQuery query(m_conn, true);
    query.prepare(statement);
    // A server may drop the connection and its statements with it (the query
    // then prepares a copy of its own): only SQLite's are kept.
    if (m_isSQlite)
        m_prepared.insert(statement, new KSafeSqlQuery(query));
    return query;
}

void KDbConnection::readDbConfig(QTextStreamPtr_t xmlStream)
{
    if (m_configReader && !xmlStream.isNull()) {
        m_configReader->parse(xmlStream);
        // A name may stand for another text now.
        m_preparedByName.clear();
    }
}

QSqlError KDbConnection::lastError() const
{
    // On SQLite a failed BEGIN or COMMIT leaves its error on the kept statement, so it reaches
    // callers through the exception and not through here.
    return m_conn.lastError();
}
