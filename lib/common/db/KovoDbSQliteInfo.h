#ifndef KOVODBSQLITEINFO_H
#define KOVODBSQLITEINFO_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

#include <sys/types.h>

/// The product's SQLite database files on a single server: for each
/// component its file under <install dir>/var/db/ (in the folder of the
/// daemon that writes it when it has one, KovoServerInfo::sqliteDbFile) and
/// the scripts under <install dir>/share/ that create it. A missing file is
/// built under a temporary name and moved into place only when every script
/// ran.
class KovoDbSQliteInfo
{
public:
    enum DAEMON_TYPE
    {
        APD = 0,
        EVENTD,
        TASKD,
        NCA,
        GEO,
        STATISTICS,
        GUI,
        CODE_TRACING,
        REQBAR,
        APM,
        DATACACHE_STATISTICS,
        LAST_DAEMON
    };

    /// The process-wide instance; the first call fixes the install directory.
    static KovoDbSQliteInfo& get(const QString& kovoInstallDir);
    static void setLogStream(KDebug::StreamId log);
    /// The statements of a script: comments ("/* */", and "--" lines) are
    /// dropped before the text is cut at its semicolons, so a semicolon in a
    /// comment never cuts a statement. Empty pieces are left out.
    static QStringList splitSqlScript(const QByteArray& text);

    explicit KovoDbSQliteInfo(const QString& kovoInstallDir);
    virtual ~KovoDbSQliteInfo();

    const QString& getKovoInstallDir() const { return _kovoInstallDir; }
    void setKovoInstallDir(const QString& dir) { _kovoInstallDir = dir; }

    /// Full path of the type's database file; throws for an unknown type.
    QString dbFileName(DAEMON_TYPE daemon) const;
    /// Opens the type's file under the connection name (replacing a
    /// connection of that name); the caller ends it with close().
    QSqlDatabase connection(DAEMON_TYPE daemon, const QString& name) const;
    /// As connection(), for a file given by its path (a reader that knows
    /// its installation's database directory).
    QSqlDatabase connection(const QString& dbFilePath, const QString& name) const;
    /// As connection(), or an invalid handle when the file does not exist.
    QSqlDatabase connectionIfExists(DAEMON_TYPE daemon, const QString& name) const;
    /// Builds the file from its scripts when it is missing or empty, owned
    /// by uid and gid.
    void createDbIfNotExists(DAEMON_TYPE daemon, unsigned int uid, unsigned int gid) const;
    /// Closes the connection and removes its name from QtSql.
    void close(QSqlDatabase& dbConn) const;
    void executeSqlFile(QSqlDatabase& dbConn, const QString& sqlFile) const;
    /// Runs each command; failures are logged and do not stop the list. In a
    /// transaction, any failure rolls the whole list back.
    void executeSqlCommands(QSqlDatabase& dbConn, const QStringList& sqlCommands, bool gatherInTransaction) const;

protected:
    const QStringList& sqlCreationFiles(DAEMON_TYPE daemon) const;
    bool isDbExist(const QString& dbFilePath) const;
    void createDb(const QString& dbFilePath, const QStringList& sqlFiles, unsigned int uid, unsigned int gid) const;
    void sqlFileToSqlCommands(const QString& sqlFilePath, QStringList& o_commands) const;
    void setDbFilePerm(const QString& dbFile, unsigned int uid, unsigned int gid, mode_t mode) const;

    QString _kovoInstallDir;
    static KDebug::StreamId _log;
    static QStringList _daemonCreatonFiles[LAST_DAEMON];

private:
    /// Runs the commands; returns the first failure as text, empty when all succeeded.
    QString runSqlCommands(QSqlDatabase& dbConn, const QStringList& sqlCommands, bool gatherInTransaction) const;
};

#endif // KOVODBSQLITEINFO_H
