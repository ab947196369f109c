/*
 * Maps a database type to its SQLite file and creation scripts, opens connections to such files,
 * and builds a file that is missing or empty. A build goes from dbFileName() and isDbExist() to
 * createDb(), which takes a temporary file, runs the split scripts on it and renames it to the
 * final path. Opening by type or by path ends in the same connection() overload, which sets the
 * lock wait and checks the file. The script paths and the log stream are static, so instances
 * share them, while the install directory belongs to the instance. The constructor must have run
 * before script paths are read.
 */
#include "KovoDbSQliteInfo.h"

#include "KDb.h"
#include "KDbGuard.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KovoDbFiles.h"
#include "KovoServerInfo.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

KDebug::StreamId KovoDbSQliteInfo::_log = KDebug::STDERR;
// Full script paths indexed by DAEMON_TYPE; the lists are empty until a constructor fills them.
QStringList KovoDbSQliteInfo::_daemonCreatonFiles[KovoDbSQliteInfo::LAST_DAEMON];

namespace
{
// Indexed by DAEMON_TYPE, so the order must follow the enum: APM is 9 and finds "urlscope.db".
// These names are also the keys for KovoDbFiles::find(), so a spelling that differs from that
// table yields no scripts.
const char* const kDbFiles[KovoDbSQliteInfo::LAST_DAEMON] = {
    "deployment.db", "monitor.db", "jobqueue.db", "nca.db", "geo.db", "statistics.db",
    "gui.db", "calltrace.db", "reqbar.db", "urlscope.db", "datacache_statistics.db",
};

// The returned reference points into a static table or at the static empty list, so it stays valid
// after the call.
const QStringList& creationScripts(int daemon)
{
    static const QStringList none;
    const KovoDbFiles::File* file = KovoDbFiles::find(QLatin1String(kDbFiles[daemon]));
    return file ? file->scripts : none;
}

// The scripts directory of the first instance; kept for the whole process.
QString& scriptsDir()
{
    static QString dir;
    return dir;
}

// How long a statement waits for a lock held by another connection before it fails as busy: one
// minute.
const int kBusyTimeoutMsecs = 60000;

// A fresh, exclusively created temporary file beside the final one.
QString createTemporaryFile(const QString& dbFilePath)
{
    QString error;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString tmp = KFileUtils::tmpFileName(dbFilePath);
        // O_EXCL makes the call fail on a name already taken instead of opening a file that
        // someone else is using. The file starts readable and writable by its owner alone;
        // setDbFilePerm() widens that later.
        const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            ::close(fd);
            return tmp;
        }
        // A taken name is worth another try, up to 20 in all; another error, such as a missing
        // directory, would recur and ends the loop at once.
        error = QString::fromLocal8Bit(std::strerror(errno));
        if (errno != EEXIST)
            break;
    }
    throw KException(QStringLiteral("Unable to create DB file at %1. Error=%2").arg(dbFilePath, error));
}
} // namespace

KovoDbSQliteInfo& KovoDbSQliteInfo::get(const QString& kovoInstallDir)
{
    static KovoDbSQliteInfo dbFactory(kovoInstallDir);
    return dbFactory;
}

void KovoDbSQliteInfo::setLogStream(KDebug::StreamId log)
{
    _log = log;
}

KovoDbSQliteInfo::KovoDbSQliteInfo(const QString& kovoInstallDir) : _kovoInstallDir(kovoInstallDir)
{
    // The first instance decides the scripts directory. A later instance with another directory,
    // or a call of setKovoInstallDir(), moves the database paths but not the scripts.
    if (scriptsDir().isNull())
        scriptsDir() = QStringLiteral("%1/share/").arg(kovoInstallDir);
    for (int daemon = APD; daemon < LAST_DAEMON; ++daemon) {
        QStringList paths;
        for (const QString& script : creationScripts(daemon))
            paths.append(scriptsDir() + script);
        _daemonCreatonFiles[daemon] = paths;
    }
}

KovoDbSQliteInfo::~KovoDbSQliteInfo() = default;

QString KovoDbSQliteInfo::dbFileName(DAEMON_TYPE daemon) const
{
    // LAST_DAEMON is a count and is rejected too. The check guards the array index below.
    if (int(daemon) < APD || int(daemon) >= LAST_DAEMON)
        throw KException("KovoDbSQliteInfo::dbFileName: Invalid database type");
    return KovoServerInfo::sqliteDbFile(_kovoInstallDir + QStringLiteral("/var/db"), QLatin1String(kDbFiles[daemon]));
}

QSqlDatabase KovoDbSQliteInfo::connection(DAEMON_TYPE daemon, const QString& name) const
{
    return connection(dbFileName(daemon), name);
}

QSqlDatabase KovoDbSQliteInfo::connectionIfExists(DAEMON_TYPE daemon, const QString& name) const
{
    const QString path = dbFileName(daemon);
    // Checked before opening, because SQLite would create an empty file at a missing path.
    if (!KFileUtils::exists(path))
        return QSqlDatabase();
    return connection(path, name);
}

void KovoDbSQliteInfo::createDbIfNotExists(DAEMON_TYPE daemon, unsigned int uid, unsigned int gid) const
{
    const QString path = dbFileName(daemon);
    if (!isDbExist(path))
        createDb(path, sqlCreationFiles(daemon), uid, gid);
}

void KovoDbSQliteInfo::close(QSqlDatabase& dbConn) const
{
    // The name has to be read first: once the handle is reset below, it no longer knows its
    // connection.
    const QString name = dbConn.connectionName();
    dbConn.close();
    // Drop the caller's copy so that QtSql sees the name unused.
    dbConn = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// Throws when the script cannot be opened; a statement that fails is logged and the rest still
// run.
void KovoDbSQliteInfo::executeSqlFile(QSqlDatabase& dbConn, const QString& sqlFile) const
{
    QStringList commands;
    sqlFileToSqlCommands(sqlFile, commands);
    executeSqlCommands(dbConn, commands, false);
}

void KovoDbSQliteInfo::executeSqlCommands(QSqlDatabase& dbConn, const QStringList& sqlCommands, bool gatherInTransaction) const
{
    runSqlCommands(dbConn, sqlCommands, gatherInTransaction);
}

QString KovoDbSQliteInfo::runSqlCommands(QSqlDatabase& dbConn, const QStringList& sqlCommands, bool gatherInTransaction) const
{
    // One that cannot begin leaves the statements to run one by one, as
    // they would without it.
    std::optional<KDbTransaction> transaction;
    if (gatherInTransaction) {
        try {
            transaction.emplace(dbConn);
        } catch (const KException&) {
        }
    }
    QString firstFailure;
    for (const QString& command : sqlCommands) {
        const QString simplified = command.simplified();
        // The blank rest after the last ';' of a script is no statement.
        if (simplified.isEmpty())
            continue;
        // The error is kept on the connection, so it is read before the next command can replace
        // it.
        dbConn.exec(simplified);
        const QSqlError error = dbConn.lastError();
        if (error.type() == QSqlError::NoError)
            continue;
        kDebugError(_log) << "KovoDbSQliteInfo::executeSqlCommands failed to execute query '" << simplified
                          << "' Error=" << error.text();
        // Later failures are logged as well, but the first is the one returned. With three
        // commands in a transaction and the second failing, the third still runs, the commit is
        // skipped and the second's error is returned.
        if (firstFailure.isEmpty())
            firstFailure = QStringLiteral("query '%1' failed: %2").arg(simplified, error.text());
    }
    // A failure rolls back as the transaction ends.
    if (transaction && firstFailure.isEmpty()) {
        try {
            transaction->commit();
        } catch (const KException&) {
        }
    }
    return firstFailure;
}

const QStringList& KovoDbSQliteInfo::sqlCreationFiles(DAEMON_TYPE daemon) const
{
    // The index is not checked here; createDbIfNotExists() calls dbFileName() first, which throws
    // for an invalid type.
    return _daemonCreatonFiles[daemon];
}

bool KovoDbSQliteInfo::isDbExist(const QString& dbFilePath) const
{
    const QFileInfo info(dbFilePath);
    // A zero-length file holds no schema, so it counts as missing and is built anew.
    return info.exists() && info.size() > 0;
}

void KovoDbSQliteInfo::createDb(const QString& dbFilePath, const QStringList& sqlFiles, unsigned int uid, unsigned int gid) const
{
    const QString tmpDbFilePath = createTemporaryFile(dbFilePath);
    QSqlDatabase db;
    try {
        // The empty name selects QtSql's default connection for the length of the build; close()
        // removes it again.
        db = connection(tmpDbFilePath, QString());
    } catch (KException&) {
        QFile::remove(tmpDbFilePath);
        throw;
    }
    // The temporary file gets the form of the one it becomes.
    const KovoDbFiles::File* file = KovoDbFiles::find(QFileInfo(dbFilePath).fileName());
    setDbFilePerm(tmpDbFilePath, uid, gid, file ? file->mode : mode_t(0660));
    for (const QString& sqlFile : sqlFiles) {
        QString failure;
        try {
            QStringList commands;
            sqlFileToSqlCommands(sqlFile, commands);
            failure = runSqlCommands(db, commands, false);
            if (!failure.isEmpty())
                failure = QStringLiteral("sql file %1: %2").arg(sqlFile, failure);
        } catch (KException& e) {
            failure = QString::fromLatin1(e.what());
        }
        // Unlike executeSqlFile(), a build stops at the first script with a failed statement.
        if (!failure.isEmpty()) {
            // A half-built database never reaches its final name.
            close(db);
            QFile::remove(tmpDbFilePath);
            throw KException(QStringLiteral("Unable to create DB file at %1. Error=%2").arg(tmpDbFilePath, failure));
        }
    }
    // Closed before the rename, since SQLite then folds a write-ahead log into the main file, and
    // that file is the one that gets moved.
    close(db);
    // SQLite reads a write-ahead log it finds beside a database: one that a
    // removed file left must not be read into the new one.
    for (const char* suffix : {"-wal", "-shm"})
        QFile::remove(dbFilePath + QLatin1String(suffix));
    try {
        KFileUtils::renameFile(tmpDbFilePath, dbFilePath);
    } catch (KException&) {
        QFile::remove(tmpDbFilePath);
        throw;
    }
}

QSqlDatabase KovoDbSQliteInfo::connection(const QString& dbFilePath, const QString& name) const
{
    QSqlDatabase db;
    if (!name.isEmpty()) {
        if (QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    }
    db.setDatabaseName(dbFilePath);
    // Options take effect when the connection opens, so they must be set before that.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMsecs));
    if (!KDbGuard::open(db))
        throw KException(QStringLiteral("Unable to connect to sqlite database: %1. %2").arg(dbFilePath, db.lastError().text()));
    // SQLite opens a file without reading it, so content that is no usable database shows up in
    // this check and not in the open above.
    const QString problem = KDb::sqliteFileProblem(db);
    if (!problem.isEmpty()) {
        db.close();
        throw KException(problem);
    }
    return db;
}

void KovoDbSQliteInfo::sqlFileToSqlCommands(const QString& sqlFilePath, QStringList& o_commands) const
{
    QFile file(sqlFilePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw KException(QStringLiteral("Unable to open sql file at %1").arg(sqlFilePath));
    const QByteArray data = file.readAll();
    file.close();
    // Replaces whatever the caller's list held.
    o_commands = splitSqlScript(data);
}

QStringList KovoDbSQliteInfo::splitSqlScript(const QByteArray& data)
{
    // A NUL ends the text, as it always has for these scripts.
    const int nul = data.indexOf('\0');
    const QByteArray text = nul < 0 ? data : data.left(nul);
    QByteArray script;
    script.reserve(text.size());
    for (int i = 0; i < text.size();) {
        if (text.mid(i, 2) == "/*") {
            const int end = text.indexOf("*/", i + 2);
            i = end < 0 ? text.size() : end + 2;
        } else if (text.mid(i, 2) == "--" && script.mid(script.lastIndexOf('\n') + 1).trimmed().isEmpty()) {
            // Reached when nothing but blanks precedes the dashes on their line. The newline
            // itself is kept, so the next line is again seen as starting fresh.
            const int end = text.indexOf('\n', i);
            i = end < 0 ? text.size() : end;
        } else {
            script.append(text.at(i++));
        }
    }
    QStringList commands;
    for (const QByteArray& piece : script.split(';')) {
        const QString statement = QString::fromUtf8(piece.trimmed());
        if (!statement.isEmpty())
            commands.append(statement);
    }
    return commands;
}

void KovoDbSQliteInfo::setDbFilePerm(const QString& dbFile, unsigned int uid, unsigned int gid, mode_t mode) const
{
    KFileUtils::setFileOwner(dbFile, uid, gid);
    // An explicit chmod is not reduced by the umask. Its failure does not stop a build; the file
    // then keeps the narrower mode it was created with.
    const int rc = ::chmod(QFile::encodeName(dbFile).constData(), mode);
    Q_UNUSED(rc);
}
