/*
 * Keeps QtSql connections in a free and a used list and opens a new one only when the free list is
 * empty. The driver type and settings must be set first, by the constructor that takes a
 * configuration or by initSqlite or initMySQL; these only store values, and the first request for
 * a connection does the opening. newConnection opens, checks and registers a connection or throws
 * a KException, and releaseConnection moves it back to the free list. Temporary connections stay
 * out of both lists. The lists have no lock, while the counter behind the connection names is
 * atomic because all pools share it.
 */
#include "KDb.h"

#include "KDbConnection.h"
#include "KDbGuard.h"
#include "KDbInitData.h"
#include "KDbMysqlWait.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>

#include <pthread.h>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <utility>

KDebug::StreamId KDb::KDbLog = KDebug::STDERR;

namespace
{
// Shared by all pools of the process; the first connection ends in "1".
QAtomicInt s_connectionCounter;

// The static initialiser seeds std::rand once, on the first call. 62 is the number of characters
// in the alphabet (10 digits and twice 26 letters), so the index never reaches the terminating
// zero.
QString kGenerateRandomString(int len)
{
    static const bool seeded = [] {
        std::srand(unsigned(std::time(nullptr)));
        return true;
    }();
    Q_UNUSED(seeded);
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString result;
    result.reserve(len);
    for (int i = 0; i < len; ++i)
        result.append(QLatin1Char(alphabet[std::rand() % 62]));
    return result;
}

// Joins a fixed prefix, 15 random characters and the thread's id. nextName adds the counter, and
// that number is what keeps two names of one process apart.
QString makeBaseName()
{
    return QStringLiteral("baseConnection%1%2")
        .arg(kGenerateRandomString(15), QString::number(qulonglong(pthread_self())));
}

// The order matters: the name is read while the connection still exists, and the connection is
// deleted before its name is removed, because Qt warns that a connection is still in use when a
// QSqlDatabase copy of it is alive at removeDatabase.
void closeAndForget(KDbConnection* conn)
{
    const QString name = conn->getDatabase().connectionName();
    delete conn;
    QSqlDatabase::removeDatabase(name);
}
} // namespace

KDb::KDb() : m_port(0), m_settingsOrigin(KDbInitData::databaseIni()), m_initialized(false)
{
}

KDb::KDb(KDbInitData* config) : m_port(0), m_settingsOrigin(KDbInitData::databaseIni()), m_initialized(false)
{
    init(config);
}

// A temporary connection is in neither list and is not deleted here; it goes when its last handle
// releases it, which calls into this pool.
KDb::~KDb()
{
    for (KDbConnection* conn : qAsConst(m_freeConnections))
        closeAndForget(conn);
    for (KDbConnection* conn : qAsConst(m_usedConnections))
        closeAndForget(conn);
    m_freeConnections.clear();
    m_usedConnections.clear();
}

// A type containing "MYSQL" or "DRIZZLE" in any case selects the MySQL driver, so "qmysql" gives
// QMYSQL; everything else, an empty type included, gives QSQLITE. A KException from the settings
// source ends in false with the type cleared, so isSqlite() is then false too.
bool KDb::init(KDbInitData* config)
{
    try {
        const QString type = config->getDbType();
        if (type.contains(QLatin1String("MYSQL"), Qt::CaseInsensitive)
            || config->getDbType().contains(QLatin1String("DRIZZLE"), Qt::CaseInsensitive))
            m_dbType = QStringLiteral("QMYSQL");
        else
            m_dbType = QStringLiteral("QSQLITE");
        m_dbName = config->getDbName();
        m_userName = config->getUserName();
        m_password = config->getPassword();
        m_port = config->getPort();
        m_connectOpts = config->getConnectOptions();
        m_hostName = config->getHostName();
        m_sqliteJournalMode = config->getSqliteJournalMode();
        m_settingsOrigin = config->getSettingsOrigin();
        m_baseConnName = makeBaseName();
        m_dbConfigXml = config->getQueriesXml();
        m_initialized = true;
        return true;
    } catch (KException& e) {
        kDebugError(KDbLog) << "Failed to initialize database layer, reason: " << e.what();
        m_dbType.clear();
        return false;
    }
}

// Options given by the caller are kept in front: "QSQLITE_OPEN_READONLY" becomes
// "QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=60000". The file is not touched, so true does not
// mean that it can be opened.
bool KDb::initSqlite(const QString& dbpath, const QString& connectOptions)
{
    m_dbType = QStringLiteral("QSQLITE");
    m_dbName = dbpath;
    m_baseConnName = makeBaseName();
    m_connectOpts = connectOptions.trimmed();
    if (!m_connectOpts.isEmpty())
        m_connectOpts += QLatin1Char(';');
    // Every connection waits up to a minute on a locked database file.
    m_connectOpts += QLatin1String("QSQLITE_BUSY_TIMEOUT=60000");
    m_initialized = true;
    return true;
}

// The options are stored as given; newConnection adds the missing time-outs on opening, so
// getConnectOpts() does not show them. A failure text names the origin set by the constructor, as
// no other is passed here.
bool KDb::initMySQL(const QString& hostname, const QString& username, const QString& password,
                    const QString& database, uint port, const QString& connectOptions)
{
    m_hostName = hostname;
    m_userName = username;
    m_password = password;
    m_dbName = database;
    m_port = port;
    m_connectOpts = connectOptions;
    m_dbType = QStringLiteral("QMYSQL");
    m_baseConnName = makeBaseName();
    m_initialized = true;
    return true;
}

// fetchAndAddOrdered returns the value before the addition, hence the 1 added to it. The file
// probe of sqliteFileProblem draws from the same counter, so the numbers within one pool can have
// gaps.
QString KDb::nextName()
{
    return m_baseConnName + QString::number(s_connectionCounter.fetchAndAddOrdered(1) + 1);
}

// Collects the reason of a failure in one text for both drivers, so that clean-up and throw happen
// in one place. The KDbConnection is made only after success, and the caller must list it or close
// it.
KDbConnection* KDb::newConnection()
{
    const QString name = nextName();
    QSqlDatabase db = QSqlDatabase::addDatabase(m_dbType, name);
    QString failure;
    if (m_dbType == QLatin1String("QMYSQL")) {
        db.setConnectOptions(mysqlConnectOptions(m_connectOpts));
        db.setPassword(m_password);
        db.setUserName(m_userName);
        db.setDatabaseName(m_dbName);
        db.setPort(int(m_port));
        db.setHostName(m_hostName);
        KDbMysqlWait::beforeOpening(db);
        // Once waiting has been given up, no open is tried, so a stopping daemon is not held up by
        // another connect time-out.
        if (KDbMysqlWait::givenUp())
            failure = QStringLiteral("Failed to allocate %1 connection, reason: the daemon is stopping and its server "
                                     "does not answer")
                          .arg(m_dbType);
        else if (db.open(m_userName, m_password))
            QSqlQuery(db).exec(QStringLiteral("SET SESSION sql_mode = '';"));
        else
            failure = QStringLiteral("Failed to allocate %1 connection, reason: %2").arg(m_dbType, db.lastError().text()) +
                      mysqlSettingsText(m_hostName, int(m_port), m_dbName, m_userName, m_settingsOrigin);
    } else {
        db.setDatabaseName(m_dbName);
        // "N/A" in the settings counts as no options.
        if (!m_connectOpts.isEmpty() && m_connectOpts != QLatin1String("N/A"))
            db.setConnectOptions(m_connectOpts);
        if (KDbGuard::open(db)) {
            // Opening succeeds on any file; every statement would then fail.
            // The check is a statement and a read of the file's header: a
            // file already found to be a database, not replaced nor resized
            // since, is not checked again.
            const FileIdentity file = sqliteFileIdentity();
            // Inode 0 means that stat failed; nothing can then be compared and the check runs each
            // time. A file grown from 4096 to 8192 bytes since the last check also differs and is
            // checked again.
            if (file.inode == 0 || !(file == m_checkedFile)) {
                failure = sqliteFileProblem(db);
                // A failed check clears the remembered identity, so the next opening looks at the
                // file again.
                m_checkedFile = failure.isEmpty() ? file : FileIdentity();
            }
            if (failure.isEmpty() && !m_sqliteJournalMode.isEmpty())
                QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=%1").arg(m_sqliteJournalMode.trimmed()));
            else if (!failure.isEmpty())
                db.close();
        } else {
            failure = QStringLiteral("Failed to allocate connection, reason: ") + db.lastError().text()
                + QStringLiteral(" in db ") + m_dbName;
        }
    }
    if (!failure.isEmpty()) {
        if (m_dbType == QLatin1String("QMYSQL"))
            KDbMysqlWait::openingFailed();
        // A failed open leaves no registration behind.
        db = QSqlDatabase();
        // The local handle had to be reset first: Qt treats a remaining copy as a connection still
        // in use.
        QSqlDatabase::removeDatabase(name);
        throw KException(failure);
    }
    KDbConnection* conn = new KDbConnection(db, this, KDbConfigReader::instance(), false);
    conn->readDbConfig(m_dbConfigXml);
    return conn;
}

// Null stands only for a missing SQLite file; a connection that fails to open still throws from
// newConnection.
KDbConnection* KDb::newReadOnlyConnection()
{
    // Reading must not leave an empty database file behind.
    if (isSqlite() && !KFileUtils::exists(m_dbName))
        return nullptr;
    return newConnection();
}

// Runs at every getConnection, on reused connections as well as new ones. For MySQL the statement
// also serves as a test of whether the server still holds the connection.
void KDb::runSessionStatement(KDbConnection* conn)
{
    if (isSqlite()) {
        if (!m_sqliteJournalMode.isEmpty())
            QSqlQuery(conn->getDatabase()).exec(QStringLiteral("PRAGMA journal_mode=%1").arg(m_sqliteJournalMode));
    } else {
        const QString statement = QStringLiteral("SET SESSION sql_mode = ''");
        QSqlDatabase& db = conn->databaseRef();
        QSqlQuery session(db);
        if (!session.exec(statement) && kdbIsLostConnectionError(session.lastError()) && !KDbMysqlWait::givenUp()) {
            // The server closed the connection while it waited in the pool
            // (idle time-out): reopen it now, so that the session setting
            // holds for the whole use and not only until the first reconnect.
            session = QSqlQuery();
            db.close();
            // A reopening that fails is reported to KDbMysqlWait but does not throw, so
            // getConnection still returns its handle.
            if (db.open(m_userName, m_password))
                QSqlQuery(db).exec(statement);
            else
                KDbMysqlWait::openingFailed();
        }
    }
}

// stat follows a symbolic link, so the identity is that of the file the link leads to. Replacing
// the file changes the inode, or the device if the link then leads to another file system.
KDb::FileIdentity KDb::sqliteFileIdentity() const
{
    FileIdentity identity;
    struct stat info;
    if (::stat(QFile::encodeName(m_dbName).constData(), &info) == 0) {
        identity.device = quint64(info.st_dev);
        identity.inode = quint64(info.st_ino);
        identity.size = qint64(info.st_size);
    }
    return identity;
}

// If newConnection throws, both lists are unchanged. The connection is listed as used before its
// session statement runs, so the pool already owns it by then. With A and B free, in that order, B
// is handed out and A stays.
KDbConnectionPtr KDb::getConnection()
{
    KDbConnection* conn = m_freeConnections.isEmpty() ? newConnection() : m_freeConnections.takeLast();
    m_usedConnections.append(conn);
    runSessionStatement(conn);
    return KDbConnectionPtr(conn, false);
}

// A free connection is handed out without looking whether the file still exists. As no session
// statement runs, a MySQL connection dropped by the server while idle is not noticed here.
KDbConnectionPtr KDb::getReadOnlyConnection()
{
    KDbConnection* conn = m_freeConnections.isEmpty() ? newReadOnlyConnection() : m_freeConnections.takeLast();
    if (!conn)
        return KDbConnectionPtr();
    m_usedConnections.append(conn);
    return KDbConnectionPtr(conn, false);
}

// Always opens a new connection, even when free ones are waiting. The temporary mark is what makes
// releaseConnection close it instead of pooling it.
KDbConnectionPtr KDb::getTemporaryConnection()
{
    KDbConnection* conn = newConnection();
    conn->makeTemporary(true);
    return KDbConnectionPtr(conn, false);
}

void KDb::releaseConnection(KDbConnection* conn)
{
    if (conn->isTemporary()) {
        closeAndForget(conn);
        return;
    }
    // A repeated release, or one of a connection this pool does not list as used, changes nothing.
    // Otherwise a connection could stand in the free list twice and go to two users at once.
    if (m_freeConnections.contains(conn))
        return;
    if (!m_usedConnections.removeOne(conn))
        return;
    if (conn->isInTransaction()) {
        // The next user must not inherit (and silently commit) this work.
        kDebugWarning(KDbLog) << "Connection" << conn->getDatabase().connectionName()
                              << "returned to the pool with an open transaction; rolling it back";
        conn->rollback();
    }
    m_freeConnections.append(conn);
}

QString KDb::sqliteFileProblem(const QSqlDatabase& db)
{
    // Reading the schema reads the file's header first.
    QSqlQuery probe(db);
    if (probe.exec(QStringLiteral("PRAGMA schema_version")))
        return QString();
    const QSqlError error = probe.lastError();
    // 26 is SQLite's SQLITE_NOTADB. Other errors, such as a locked file, say nothing about the
    // file's format and give an empty text.
    if (error.nativeErrorCode() != QLatin1String("26") &&
        !error.databaseText().contains(QLatin1String("file is not a database")))
        return QString();
    return QStringLiteral("The database file %1 is not an SQLite database (file is not a database)")
        .arg(QFileInfo(db.databaseName()).absoluteFilePath());
}

QString KDb::sqliteFileProblem(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return QString();
    const QString name = QStringLiteral("sqliteFileProbe%1").arg(s_connectionCounter.fetchAndAddOrdered(1) + 1);
    QString problem;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // Read-only, so that the probe cannot create or alter the file. If it cannot be opened
        // this way, the answer is an empty text as well.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (KDbGuard::open(db))
            problem = sqliteFileProblem(db);
        db.close();
    }
    // The block above ends the life of the local handle, which must be gone before its name is
    // removed.
    QSqlDatabase::removeDatabase(name);
    return problem;
}

// An empty host and port 0 read as "localhost:3306". The texts go into one arg() call, which fills
// all places in a single pass, so a "%4" inside a database name is left as it is.
QString KDb::mysqlSettingsText(const QString& hostName, int port, const QString& database, const QString& userName,
                               const QString& origin)
{
    // The driver's defaults where the settings leave a field empty.
    return QStringLiteral("; the MySQL server %1:%2 (database %3, user %4) is set in %5")
        .arg(hostName.isEmpty() ? QStringLiteral("localhost") : hostName, QString::number(port > 0 ? port : 3306),
             database, userName, origin);
}

// Configured options come first and win over the defaults: "MYSQL_OPT_READ_TIMEOUT=30" becomes
// "MYSQL_OPT_READ_TIMEOUT=30;MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_WRITE_TIMEOUT=120". Names are
// compared with case.
QString KDb::mysqlConnectOptions(const QString& configured)
{
    // The connect time-out bounds the whole handshake, the greeting too; the
    // read time-out only governs what comes after it. Seconds.
    static const std::pair<const char*, int> defaults[] = {
        {"MYSQL_OPT_CONNECT_TIMEOUT", 5}, {"MYSQL_OPT_READ_TIMEOUT", 120}, {"MYSQL_OPT_WRITE_TIMEOUT", 120}};
    QStringList options;
    QStringList named;
    for (const QString& part : configured.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString option = part.trimmed();
        if (option.isEmpty())
            continue;
        options << option;
        // The name is the part before the first "="; an option without one is its own name.
        named << option.section(QLatin1Char('='), 0, 0).trimmed();
    }
    for (const auto& option : defaults) {
        const QString name = QLatin1String(option.first);
        if (!named.contains(name))
            options << QStringLiteral("%1=%2").arg(name, QString::number(option.second));
    }
    return options.join(QLatin1Char(';'));
}

// Bypasses both lists, so a free connection neither answers for the server nor gets used up.
bool KDb::testConnection()
{
    try {
        closeAndForget(newConnection());
        return true;
    } catch (KException&) {
        return false;
    }
}

QString KDb::sqlSafeString(KDbConnectionPtr dbConn, const QString& unsafeString, bool removeGeresh)
{
    QSqlField field(QString(), QVariant::String);
    field.setValue(unsafeString);
    // The second argument keeps trailing spaces in the value.
    QString result = dbConn->getDatabase().driver()->formatValue(field, false);
    // Only the outer quotes go; the driver's escaping inside stays. With SQLite, O'Brien is
    // written 'O''Brien' and becomes O''Brien, so the caller must put it between single quotes
    // again.
    if (removeGeresh) {
        if (result.startsWith(QLatin1Char('\'')))
            result.remove(0, 1);
        if (result.endsWith(QLatin1Char('\'')))
            result.chop(1);
    }
    return result;
}
