#ifndef KSAFESQLQUERY_H
#define KSAFESQLQUERY_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

class KovoServerInfo;
class QSqlError;

/// True when a driver error text speaks of a locked database or a disk
/// problem, the errors that are worth waiting out.
bool kdbShouldRetryOnSqlError(const QString& error);

/// True when a driver error says the server dropped the connection, the
/// case in which a statement or transaction reopens it once.
bool kdbIsLostConnectionError(const QSqlError& error);

/// The query type of all database code: every failure becomes a KException
/// that carries the statement and the driver's text, a connection dropped by
/// a MySQL server is reopened once, and execWithRetries waits out a locked
/// or full database. In the processes named by the SQL debug settings every
/// statement is timed and written to the query log and, when slow, to the
/// slow-query log.
class KSafeSqlQuery : public QSqlQuery
{
public:
    class DebugModeInfo
    {
    public:
        DebugModeInfo() = default;
        explicit DebugModeInfo(const KovoServerInfo& info);

        bool getIsEnabled() const { return _isEnabled; }
        void setIsEnabled(bool enabled) { _isEnabled = enabled; }
        const QString& getSlowQueryLog() const { return _slowQueryLog; }
        void setSlowQueryLog(const QString& path) { _slowQueryLog = path; }
        int getSlowQueryTimeout() const { return _slowQueryTimeout; }
        void setSlowQueryTimeout(int msecs) { _slowQueryTimeout = msecs; }
        const QString& getQueryLog() const { return _queryLog; }
        void setQueryLog(const QString& path) { _queryLog = path; }
        const QStringList& getProcessList() const { return _processList; }
        void setProcessList(const QStringList& list) { _processList = list; }
        const QString& getRegex() const { return _regex; }
        void setRegex(const QString& regex) { _regex = regex; }

    private:
        bool _isEnabled = false;
        QString _slowQueryLog;
        int _slowQueryTimeout = 0;
        QString _queryLog;
        QStringList _processList;
        QString _regex;
    };

    KSafeSqlQuery(QSqlDatabase db, bool forwardOnlyMode);
    /// A query on the application's default connection, which it cannot reopen.
    explicit KSafeSqlQuery(bool forwardOnlyMode);
    ~KSafeSqlQuery();

    bool prepare(const QString& query);
    bool exec(const QString& query);
    bool exec();
    bool execWithRetries(KDebug::StreamId log, int numOfRetries);
    bool execWithRetries(const QString& query, KDebug::StreamId log, int numOfRetries);

    bool isSQlite() const;

    /// Loads the process-wide SQL debug settings of the installation.
    static void initDebugMode(const QString& kovoInstallDir);
    /// Whether the SQL debug settings name this process.
    static bool isDebuggedProcess();
    /// Writes `statement`, run in `queryMsecs`, to the query log and, when
    /// slow, the slow-query log, as every statement of a debugged process is:
    /// for statements run past this class.
    static void logStatement(const QString& statement, int queryMsecs);
    /// A statement as log lines and messages show it: on one line (white
    /// space around a line break becomes one blank), and a text of over 2000
    /// characters as its first and last 1000 with "..." between.
    static QString forMessage(const QString& statement);

protected:
    void logQuery(int queryMsecs);
    void printDebug();

private:
    bool lostConnection() const;
    void reopen();

    QSqlDatabase _database;
    static DebugModeInfo _dbgInfo;
};

#endif // KSAFESQLQUERY_H
