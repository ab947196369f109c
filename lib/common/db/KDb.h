#ifndef KDB_H
#define KDB_H

#include "KDbConfigReader.h"
#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QString>

class KDbConnection;
class QSqlDatabase;
class KDbInitData;

/// A pool of QtSql connections to one database: an SQLite file or a MySQL
/// schema. A pool, its connections and handles belong to the thread that
/// made it; every thread that needs the database builds its own. Connections
/// are opened lazily, kept open and reused newest first.
class KDb
{
public:
    typedef QList<KDbConnection*> ConnectionList;

    KDb();
    /// Initialises from the settings source; check isInitialized().
    explicit KDb(KDbInitData* config);
    /// Deletes every connection, also those still handed out.
    ~KDb();

    bool initSqlite(const QString& dbpath, const QString& connectOptions);
    bool initMySQL(const QString& hostname, const QString& username, const QString& password,
                   const QString& database, uint port, const QString& connectOptions);

    bool isInitialized() const { return m_initialized; }
    bool isSqlite() const { return m_dbType == QLatin1String("QSQLITE"); }

    /// A pooled connection with its session statement run.
    KDbConnectionPtr getConnection();
    /// A pooled connection without session statement; null when the SQLite
    /// file does not exist and no connection is free (no file is created).
    KDbConnectionPtr getReadOnlyConnection();
    /// A new connection that is closed and dropped with its last handle.
    KDbConnectionPtr getTemporaryConnection();
    /// Called by the last handle of a connection.
    void releaseConnection(KDbConnection* conn);

    /// Opens and closes one connection; false when it cannot be opened.
    bool testConnection();
    /// Why the file cannot be used as an SQLite database (it holds something
    /// else), or an empty text; a missing or empty file is a database yet to
    /// be made. Looked at through a connection of its own: closing another
    /// descriptor of the file would drop the locks of this process's
    /// connections to it.
    static QString sqliteFileProblem(const QString& path);
    /// The same for a connection just opened; new connections to an SQLite
    /// file refuse such a file with this text, before any statement fails on it.
    static QString sqliteFileProblem(const QSqlDatabase& db);
    /// What an operator needs to mend a MySQL connection that failed: the
    /// server, the schema and the user, and where they are set (`origin`:
    /// the database ini file, or whatever else the settings came from; never
    /// the password); appended to the driver's text.
    static QString mysqlSettingsText(const QString& hostName, int port, const QString& database,
                                     const QString& userName, const QString& origin);
    /// The connect options of a MySQL connection: `configured`, and a
    /// connect, read and write time-out for each of these it does not name.
    /// Without them the driver waits for good on a server that accepts the
    /// connection and never answers.
    static QString mysqlConnectOptions(const QString& configured);

    /// The text as the connection's driver writes a text value into SQL;
    /// with removeGeresh the enclosing single quotes are dropped.
    QString sqlSafeString(KDbConnectionPtr dbConn, const QString& unsafeString, bool removeGeresh);

    const QString& getBaseConnName() const { return m_baseConnName; }
    const QString& getConnectOpts() const { return m_connectOpts; }
    const QString& getDbName() const { return m_dbName; }
    const QString& getDbType() const { return m_dbType; }
    const QString& getHostName() const { return m_hostName; }
    const QString& getSqliteJournalMode() const { return m_sqliteJournalMode; }
    const QString& getPassword() const { return m_password; }
    uint getPort() const { return m_port; }
    const QString& getUserName() const { return m_userName; }

    /// The stream the pools log on; STDERR until the process assigns one.
    static KDebug::StreamId KDbLog;

private:
    KDb(const KDb&) = delete;
    KDb& operator=(const KDb&) = delete;

    bool init(KDbInitData* config);
    QString nextName();
    KDbConnection* newConnection();
    KDbConnection* newReadOnlyConnection();
    void runSessionStatement(KDbConnection* conn);
    /// Device, inode and size of the SQLite file, all 0 when it cannot be looked at.
    struct FileIdentity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        bool operator==(const FileIdentity& other) const
        {
            return device == other.device && inode == other.inode && size == other.size;
        }
    };
    FileIdentity sqliteFileIdentity() const;

    ConnectionList m_freeConnections;
    ConnectionList m_usedConnections;
    QString m_userName;
    QString m_password;
    QTextStreamPtr_t m_dbConfigXml;
    QString m_baseConnName;
    QString m_dbName;
    QString m_dbType;
    uint m_port;
    QString m_connectOpts;
    QString m_hostName;
    QString m_sqliteJournalMode;
    QString m_settingsOrigin;
    bool m_initialized;
    /// The file as it was when a connection last found it to be a database.
    FileIdentity m_checkedFile;
};

#endif // KDB_H
