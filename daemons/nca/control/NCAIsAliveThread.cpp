#include "NCAIsAliveThread.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCAConfig.h"
#include "NCADatabaseConfig.h"
#include "NCADbInitData.h"
#include "NCALog.h"

#include <QtCore/QElapsedTimer>
#include <QtSql/QSqlQuery>

int NCAIsAliveThread::s_secondMs = 1000;

NCAIsAliveThread::NCAIsAliveThread(const NCAConfig& config)
    : _stop(false), _keepRow(false), _nodeId(config._nodeId), _interval(config._keepAliveInterval),
      _keepJournal(config._dbConfig && config._dbConfig->journalMode.trimmed().isEmpty())
{
    _name = QStringLiteral("NCAIsAliveThread");
    // A pool that cannot be set up does not stop the thread: every cycle then
    // fails to get a connection and says so.
    try {
        NCADbInitData settings(config);
        _db.reset(new KDb(&settings));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAIsAliveThread: no database:" << e.what();
    }
}

NCAIsAliveThread::~NCAIsAliveThread() = default;

void NCAIsAliveThread::run()
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCAIsAliveThread starting up...";
    // Monotonic: cheaper than reading the local time every second, and no change of the system clock moves it.
    QElapsedTimer lastSuccess;
    lastSuccess.start();
    bool errorReported = false;
    // The directive has no checked range: below 1 would spin, so 1 second.
    const unsigned long interval = _interval < 1 ? 1 : static_cast<unsigned long>(_interval);
    while (!_stop) {
        try {
            stamp();
            if (errorReported) {
                KLOG(NCA_LOG, KDebug::KNOTICE) << "Restored connection to database";
                errorReported = false;
            }
            lastSuccess.restart();
        } catch (const KException& e) {
            if (!errorReported) {
                if (lastSuccess.elapsed() / s_secondMs > 30) {
                    KLOG(NCA_LOG, KDebug::KERROR) << "Error while updating NCA is alive timestamp:" << e.what();
                    errorReported = true;
                } else {
                    KLOG(NCA_LOG, KDebug::KDBG2) << "Temporary error updating NCA is alive timestamp:" << e.what();
                }
            }
        }
        std::unique_lock<std::mutex> lock(_sleepMutex);
        _wake.wait_for(lock, std::chrono::milliseconds(interval * ulong(s_secondMs)), [this] { return _stop.load(); });
    }
    if (!_keepRow)
        removeRow();
    KLOG(NCA_LOG, KDebug::KDBG1) << "IsAlive thread is going down";
}

void NCAIsAliveThread::stamp()
{
    ++_stampWrites;
    struct Done {
        std::atomic<quint64>& writes;
        ~Done() { ++writes; }
    } done{_stampWrites};
    KDbConnectionPtr connection = this->connection();
    const QString clock = connection->isSQlite() ? QStringLiteral("(SELECT strftime('%s','now'))")
                                                 : QStringLiteral("(SELECT UNIX_TIMESTAMP())");
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES (:NODE_ID, %1)").arg(clock));
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.execWithRetries(NCA_LOG, 10);
}

KDbConnectionPtr NCAIsAliveThread::connection()
{
    if (!_db)
        throw KException(QStringLiteral("No database connection pool"));
    KDbConnectionPtr connection = _db->getTemporaryConnection();
    if (!connection)
        throw KException(QStringLiteral("Could not allocate a database connection"));
    // A stamp is worth no disk flush (a node without power has no heartbeat to
    // keep): as the daemon's other connections to nca.db, this one does not
    // sync. Unless the installation chose a journal mode, its rollback journal
    // stays in place after the commit (zeroed, so no reader takes it for a
    // hot one): creating and deleting the file every second cost more than
    // the stamp itself. Both settings last only as long as this connection.
    if (connection->isSQlite()) {
        QSqlQuery pragma(connection->getDatabase());
        pragma.exec(QStringLiteral("pragma synchronous  = off"));
        if (_keepJournal)
            pragma.exec(QStringLiteral("pragma journal_mode = persist"));
    }
    return connection;
}

void NCAIsAliveThread::removeRow()
{
    try {
        KDbConnectionPtr connection = this->connection();
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.execWithRetries(QStringLiteral("DELETE FROM NCA_TIMESTAMP WHERE NODE_ID=%1").arg(_nodeId), NCA_LOG, 10);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to remove entry from NCA_TIMESTAMP table." << e.what();
    }
}

void NCAIsAliveThread::stop()
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down NCAIsAliveThread...";
    requestStop();
    finish();
    KLOG(NCA_LOG, KDebug::KDBG1) << "Shutting down NCAIsAliveThread...done";
}

void NCAIsAliveThread::abandon()
{
    _keepRow = true;
    requestStop();
    finish();
}

void NCAIsAliveThread::requestStop()
{
    {
        // Under the sleep's lock: set between the loop's check and its wait, the flag would be missed.
        std::lock_guard<std::mutex> lock(_sleepMutex);
        _stop = true;
    }
    _wake.notify_all();
}

void NCAIsAliveThread::finish()
{
    try {
        join();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error while shutting down NCAIsAliveThread." << e.what();
    }
}
