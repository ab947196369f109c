#ifndef KDBCONNECTION_H
#define KDBCONNECTION_H

#include "KDbConfigReader.h"
#include "KDbRefCount.h"

#include <QtCore/QHash>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cstddef>
#include <memory>

class KDb;
class KSafeSqlQuery;

/// One open QtSql connection with its transaction state, the pool it belongs
/// to (or none, for a free-standing connection) and the statement catalogue
/// it draws named statements from. Held through KDbConnectionPtr handles.
class KDbConnection
{
public:
    KDbConnection(QSqlDatabase qdb, KDb* conn, KDbConfigReader* configReader, bool autoCommit);
    explicit KDbConnection(QSqlDatabase qdb);
    /// Ends a transaction still open (commits with auto-commit, else rolls
    /// back) and closes the connection; the QtSql name stays registered.
    ~KDbConnection();

    void beginTransaction();
    void commit();
    /// Commits, waiting 500 ms and trying again while the error speaks of a
    /// lock or the disk, at most `retries` attempts.
    void commitWithRetries(size_t retries);
    void rollback();

    bool isInTransaction() const { return m_inTransaction; }
    bool isSQlite() const { return m_isSQlite; }
    KDb* getKdb() const { return m_kdb; }
    QSqlDatabase getDatabase() const { return m_conn; }
    QSqlDatabase& databaseRef() { return m_conn; }
    KDbRefCount& getRefCount() { return m_refCount; }

    /// A forward-only query prepared from a statement of the catalogue.
    KSafeSqlQuery createQuery(const QString& queryName);
    /// The same statement, prepared at its first use on this connection and
    /// kept: later calls hand out the kept statement (copies share it) to be
    /// bound and run again without parsing the text anew. For a hot path run
    /// by one thread at a time; a SELECT's rows must be finished (finish())
    /// before the next use, or the statement keeps its read open. Kept on
    /// SQLite only; on other drivers every call prepares anew.
    KSafeSqlQuery preparedQuery(const QString& queryName);
    /// The same for a statement given by its text.
    KSafeSqlQuery preparedStatement(const QString& statement);
    void readDbConfig(QTextStreamPtr_t xmlStream);
    QSqlError lastError() const;

    void makeTemporary(bool b) { m_isTempConnection = b ? 1 : 0; }
    bool isTemporary() const { return m_isTempConnection != 0; }

private:
    /// The catalogue's text of a named statement; throws when there is none.
    QString catalogueStatement(const QString& queryName) const;

    enum TransactionStatement { Begin, Commit, Rollback };
    /// Runs BEGIN, COMMIT or ROLLBACK: on SQLite through a statement prepared
    /// once on this connection (the driver would compile its text at every
    /// call), elsewhere through the driver. On failure `error` tells why.
    bool runTransactionStatement(TransactionStatement which, QSqlError* error);

    KDbConnection(const KDbConnection&) = delete;
    KDbConnection& operator=(const KDbConnection&) = delete;

    KDb* m_kdb;
    QSqlDatabase m_conn;
    bool m_autoCommit;
    KDbConfigReader* m_configReader;
    int m_isTempConnection;
    bool m_isSQlite;
    KDbRefCount m_refCount;
    bool m_inTransaction;
    QHash<QString, KSafeSqlQuery*> m_prepared;
    /// The same statements by the catalogue name they were asked for (not
    /// owned).
    QHash<QString, KSafeSqlQuery*> m_preparedByName;
    std::unique_ptr<QSqlQuery> m_transactionStatements[3];
};

#endif // KDBCONNECTION_H
