#include "KSafeSqlQuery.h"

#include "KDbGuard.h"
#include "KDbMysqlWait.h"
#include "KDbTransactionMark.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KPattern.h"
#include "KovoServerInfo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSystemSemaphore>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>

#include <fcntl.h>
#include <unistd.h>

KSafeSqlQuery::DebugModeInfo KSafeSqlQuery::_dbgInfo;

namespace
{
const int kRetryPauseMs = 500;

// Messages keep very long statements readable: the head and the tail tell
// which statement it was.
QString shortened(const QString& query)
{
    return KSafeSqlQuery::forMessage(query);
}

QString debugLogPath(const QString& logDir, QString fileName, const QString& defaultName)
{
    if (fileName.isEmpty())
        fileName = defaultName;
    const QFileInfo info(fileName);
    const QString app = QCoreApplication::applicationName();
    if (!info.suffix().isEmpty())
        return QStringLiteral("%1/%2_%3.%4").arg(logDir, info.completeBaseName(), app, info.suffix());
    return QStringLiteral("%1/%2_%3.log").arg(logDir, fileName, app);
}

// Processes sharing a log file take turns through a named system semaphore,
// so their lines never interleave. Failures only lose the line.
void appendToLog(const QString& path, const QByteArray& line)
{
    QSystemSemaphore sem(QFileInfo(path).completeBaseName(), 1, QSystemSemaphore::Open);
    const bool locked = sem.acquire();
    // The statements carry the rows' values: never readable by others. The
    // log folder is shared: never through a link nor into a FIFO.
    const int fd = KFileUtils::openSharedFile(path, O_WRONLY | O_APPEND | O_CREAT, 0660);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
        Q_UNUSED(written);
        ::close(fd);
    }
    if (locked)
        sem.release();
}
} // namespace

bool kdbShouldRetryOnSqlError(const QString& error)
{
    return error.contains(QLatin1String("lock"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("disk"), Qt::CaseInsensitive);
}

bool kdbIsLostConnectionError(const QSqlError& error)
{
    // The MySQL client says "MySQL server has gone away", the MariaDB
    // connector "Server has gone away" (a connection the server closed after
    // its idle time-out); both mean the same.
    const QString text = error.text();
    return text.contains(QLatin1String("server has gone away"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("lost connection to"), Qt::CaseInsensitive);
}

KSafeSqlQuery::DebugModeInfo::DebugModeInfo(const KovoServerInfo& info)
    : _isEnabled(info.getDbDebugEnabled())
    , _slowQueryLog(debugLogPath(info.getLogs(), info.getDbSlowQueryLog(), QStringLiteral("slow_query.log")))
    , _slowQueryTimeout(info.getDbSlowQueryTimeout())
    , _queryLog(debugLogPath(info.getLogs(), info.getDbQueryLog(), QStringLiteral("query.log")))
    , _processList(info.getDbDebugProcessList())
    , _regex(info.getDbDebugLogRegex())
{
}

KSafeSqlQuery::KSafeSqlQuery(QSqlDatabase db, bool forwardOnlyMode) : QSqlQuery(db), _database(db)
{
    setForwardOnly(forwardOnlyMode);
}

KSafeSqlQuery::KSafeSqlQuery(bool forwardOnlyMode) : QSqlQuery()
{
    setForwardOnly(forwardOnlyMode);
}

KSafeSqlQuery::~KSafeSqlQuery() = default;

void KSafeSqlQuery::initDebugMode(const QString& kovoInstallDir)
{
    _dbgInfo = DebugModeInfo(KovoServerInfo(kovoInstallDir, QString()));
}

bool KSafeSqlQuery::isDebuggedProcess()
{
    if (!_dbgInfo.getIsEnabled())
        return false;
    return _dbgInfo.getProcessList().contains(QCoreApplication::applicationName(), Qt::CaseInsensitive);
}

namespace
{
const char* const TransactionOpenProperty = "kovoTransactionOpen";
}

void kdbSetTransactionOpen(const QSqlDatabase& db, bool open)
{
    if (QSqlDriver* driver = db.driver())
        driver->setProperty(TransactionOpenProperty, open);
}

bool kdbTransactionOpen(const QSqlDatabase& db)
{
    const QSqlDriver* driver = db.driver();
    return driver && driver->property(TransactionOpenProperty).toBool();
}

bool KSafeSqlQuery::lostConnection() const
{
    // Within a transaction a dropped connection is an error like any other;
    // so it is once a stop gave the server up: the statement may have been
    // stored before the answer failed to come.
    const QSqlDriver* drv = driver();
    if (drv && drv->property(TransactionOpenProperty).toBool())
        return false;
    if (KDbMysqlWait::givenUp())
        return false;
    return kdbIsLostConnectionError(lastError());
}

void KSafeSqlQuery::reopen()
{
    // Opening an open connection makes the driver close and connect again.
    if (!KDbGuard::open(_database))
        KDbMysqlWait::openingFailed();
}

bool KSafeSqlQuery::isSQlite() const
{
    const QSqlDriver* drv = driver();
    return drv && drv->dbmsType() == QSqlDriver::SQLite;
}

QString KSafeSqlQuery::forMessage(const QString& statement)
{
    QString text;
    text.reserve(statement.size());
    bool joined = false;
    for (int i = 0; i < statement.size();) {
        if (!statement.at(i).isSpace()) {
            text += statement.at(i++);
            continue;
        }
        int end = i;
        bool lineBreak = false;
        for (; end < statement.size() && statement.at(end).isSpace(); ++end)
            lineBreak = lineBreak || statement.at(end) == QLatin1Char('\n') || statement.at(end) == QLatin1Char('\r');
        if (lineBreak)
            text += QLatin1Char(' ');
        else
            text += statement.midRef(i, end - i);
        joined = joined || lineBreak;
        i = end;
    }
    if (joined)
        text = text.trimmed();
    if (text.size() > 2000)
        return text.left(1000) + QStringLiteral("...") + text.right(1000);
    return text;
}

bool KSafeSqlQuery::prepare(const QString& query)
{
    if (QSqlQuery::prepare(query))
        return true;
    if (lostConnection()) {
        reopen();
        if (QSqlQuery::prepare(query))
            return true;
    }
    throw KException(QStringLiteral("QSafeSqlQuery::prepare -> error in query: %1. [%2]")
                         .arg(shortened(query), lastError().text()));
}

bool KSafeSqlQuery::exec(const QString& query)
{
    const bool debugged = isDebuggedProcess();
    QElapsedTimer timer;
    if (debugged)
        timer.start();
    bool ok = QSqlQuery::exec(query);
    if (debugged)
        logQuery(int(timer.elapsed()));
    if (ok) {
        printDebug();
        return true;
    }
    if (lostConnection()) {
        reopen();
        ok = QSqlQuery::exec(query);
        printDebug();
        if (ok)
            return true;
    }
    throw KException(QStringLiteral("QSafeSqlQuery::exec -> error in query: %1. [%2]")
                         .arg(shortened(query), lastError().text()));
}

bool KSafeSqlQuery::exec()
{
    const bool debugged = isDebuggedProcess();
    QElapsedTimer timer;
    if (debugged)
        timer.start();
    bool ok = QSqlQuery::exec();
    if (debugged)
        logQuery(int(timer.elapsed()));
    if (!ok && lostConnection()) {
        // The server-side statement died with the connection: prepare it
        // again on the new connection and bind the same values.
        const QString text = lastQuery();
        // Named values are bound again by name, so a placeholder that stands
        // more than once in the statement gets its value at every place.
        const QMap<QString, QVariant> named = boundValues();
        bool byName = true;
        for (auto it = named.cbegin(); it != named.cend() && byName; ++it)
            byName = text.contains(it.key());
        const int count = named.size();
        QVector<QVariant> values;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values.append(boundValue(i));
        reopen();
        if (QSqlQuery::prepare(text)) {
            if (byName) {
                for (auto it = named.cbegin(); it != named.cend(); ++it)
                    bindValue(it.key(), it.value());
            } else {
                for (int i = 0; i < count; ++i)
                    bindValue(i, values.at(i));
            }
            ok = QSqlQuery::exec();
        }
    }
    printDebug();
    if (ok)
        return true;
    throw KException(QStringLiteral("QSafeSqlQuery::exec -> error in query: %1. [%2]")
                         .arg(shortened(executedQuery()), lastError().text()));
}

bool KSafeSqlQuery::execWithRetries(KDebug::StreamId log, int numOfRetries)
{
    for (int attempt = 0;; ++attempt) {
        try {
            return exec();
        } catch (KException& e) {
            // The statement is part of the message: one given up by a stop
            // may name a lock, and is not run again all the same.
            if (attempt >= numOfRetries || KDbMysqlWait::givenUp()
                || !kdbShouldRetryOnSqlError(QString::fromLatin1(e.what())))
                throw;
            kDebug3(log) << "DB is locked. Performing retry number:" << attempt + 1;
            KDbMysqlWait::pauseBeforeRetry(kRetryPauseMs);
        }
    }
}

bool KSafeSqlQuery::execWithRetries(const QString& query, KDebug::StreamId log, int numOfRetries)
{
    for (int attempt = 0;; ++attempt) {
        try {
            QElapsedTimer timer;
            timer.start();
            const bool ok = exec(query);
            if (isDebuggedProcess())
                logQuery(int(timer.elapsed()));
            return ok;
        } catch (KException& e) {
            if (attempt >= numOfRetries || KDbMysqlWait::givenUp()
                || !kdbShouldRetryOnSqlError(QString::fromLatin1(e.what())))
                throw;
            kDebugNotice(log) << e.what() << ": DB is locked. Performing retry number:" << attempt + 1;
            KDbMysqlWait::pauseBeforeRetry(kRetryPauseMs);
        }
    }
}

void KSafeSqlQuery::logQuery(int queryMsecs)
{
    logStatement(executedQuery(), queryMsecs);
}

void KSafeSqlQuery::logStatement(const QString& statement, int queryMsecs)
{
    // The filter is fixed by the first statement logged in the process; threads
    // that log side by side match on it at once (a match keeps no state in it).
    static const QRegularExpression filter = KPattern::regularExpression(_dbgInfo.getRegex(), Qt::CaseInsensitive);
    if (filter.isValid() && !filter.match(statement).hasMatch())
        return;
    const QByteArray line = QStringLiteral("[%1][%2]")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                                .arg(queryMsecs)
                                .toUtf8()
        + statement.toUtf8() + "  \n";
    if (!_dbgInfo.getSlowQueryLog().isEmpty() && queryMsecs > _dbgInfo.getSlowQueryTimeout())
        appendToLog(_dbgInfo.getSlowQueryLog(), line);
    if (!_dbgInfo.getQueryLog().isEmpty())
        appendToLog(_dbgInfo.getQueryLog(), line);
}

void KSafeSqlQuery::printDebug()
{
    if (isDebuggedProcess())
        qDebug("%s", qUtf8Printable(QStringLiteral("KSafeSqlQuery: %1").arg(executedQuery())));
}
