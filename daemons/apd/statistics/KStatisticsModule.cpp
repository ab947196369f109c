/*
 * Runs the statistics threads as one unit and makes sure a single server has its SQLite file
 * before they run. start prepares the database and then creates the threads; stop raises the stop
 * flags, joins the threads and deletes them. The reader and the statistics writer share the queue
 * and the ledger, which are members and so survive a restart, while each thread object lives only
 * from start to stop. A null pointer stands for a thread that is not running.
 */
#include "KStatisticsModule.h"

#include "KApmDbWriter.h"
#include "KDCommon.h"
#include "KDbGuard.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KStatisticsDbWriter.h"
#include "KStatisticsNetworkReader.h"
#include "KStatsDbInitData.h"
#include "KovoDbSQliteInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{

/// Runs the scripts on a fresh file; false when one could not be read or a
/// statement failed (each failure is logged).
bool runCreationScripts(const QString& dbFile, const QStringList& scripts)
{
    // Qt keeps connections in one table by name, so the random part keeps this one apart from
    // others in use.
    const QString name = QStringLiteral("KStatisticsModule::create::") + QUuid::createUuid().toString();
    bool ok = true;
    {
        // The handle lives in a block of its own because removeDatabase expects that no
        // QSqlDatabase or QSqlQuery still refers to the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbFile);
        if (!KDbGuard::open(db))
            throw KException(QStringLiteral("cannot open %1: %2").arg(dbFile, db.lastError().text()));
        {
            // The schema whole or not at all.
            KDbTransaction transaction(db);
            for (const QString& script : scripts) {
                QFile file(script);
                if (!file.open(QIODevice::ReadOnly)) {
                    KLOG(KD_LOG, KDebug::KERROR)
                        << "Error accessing statistics sql file at" << script << ":" << file.errorString();
                    ok = false;
                    break;
                }
                for (const QString& statement : KovoDbSQliteInfo::splitSqlScript(file.readAll())) {
                    if (statement.trimmed().isEmpty())
                        continue;
                    QSqlQuery query(db);
                    if (!query.exec(statement)) {
                        KLOG(KD_LOG, KDebug::KERROR)
                            << "Error creating statistics database: " << query.lastError().text();
                        // The loop goes on after a failed statement, so later errors are logged
                        // too, but ok stays false and the commit below is not reached.
                        ok = false;
                    }
                }
            }
            if (ok) {
                try {
                    transaction.commit();
                } catch (const KException&) {
                    ok = false;
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

KStatisticsModule::KStatisticsModule()
    : _reader(nullptr), _statsWriter(nullptr), _apmWriter(nullptr), _config(QString())
{
}

KStatisticsModule::~KStatisticsModule()
{
    // Threads left running would outlive the queue they use.
    try {
        // An exception that left the destructor would end the process, so a failed stop is only
        // logged.
        stop();
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Failed to stop the statistics threads: " << e.what();
    }
}

// Expects a stopped module, since the thread pointers are overwritten. Each one is set before its
// thread is started, so stop can still find the object when a start throws.
void KStatisticsModule::start(const KDConfig& config)
{
    doInitialize(config);
    _reader = new KStatisticsNetworkReader(_config, &_queue, &_ledger);
    _reader->start();
    _statsWriter = new KStatisticsDbWriter(_config, &_queue, &_ledger);
    _statsWriter->start();
    _apmWriter = new KApmDbWriter(_config);
    _apmWriter->start();
}

void KStatisticsModule::signalStop()
{
    if (_reader)
        _reader->signalStop();
    if (_statsWriter)
        _statsWriter->signalStop();
    if (_apmWriter)
        _apmWriter->signalStop();
}

void KStatisticsModule::stop()
{
    // All flags are raised before the first join, so the threads wind down side by side and the
    // wait does not add up thread by thread.
    signalStop();
    if (_reader) {
        _reader->join();
        delete _reader;
        // Cleared so that a second stop, such as the destructor's, skips it; isStarted also reads
        // this pointer.
        _reader = nullptr;
    }
    if (_statsWriter) {
        _statsWriter->join();
        delete _statsWriter;
        _statsWriter = nullptr;
    }
    if (_apmWriter) {
        _apmWriter->join();
        delete _apmWriter;
        _apmWriter = nullptr;
    }
}

void KStatisticsModule::restart(const KDConfig& config)
{
    stop();
    start(config);
}

void KStatisticsModule::doInitialize(const KDConfig& config)
{
    // 1.
    _config = config;
    // 2.
    const KStatsDbInitData settings(_config);
    // 3.
    if (settings.getDbType() != QLatin1String("QSQLITE"))
        return;
    // 4.
    const QString dbFile = settings.getDbName();
    // Only existence is tested: a file already there is neither opened nor changed.
    if (QFileInfo::exists(dbFile))
        return;
    // 5.
    const QString share = _config.getInstallDir() + QStringLiteral("/share/");
    QStringList scripts{share + QStringLiteral("statistics_sqlite_create_database.sql")};
    // The dictionary rows the classification needs ship in a script of their own.
    const QString fixtures = share + QStringLiteral("stats_sqlite_fixtures.sql");
    if (QFileInfo::exists(fixtures))
        scripts << fixtures;
    QDir().mkpath(QFileInfo(dbFile).absolutePath());
    const QString temporary = KFileUtils::tmpFileName(dbFile);
    try {
        if (runCreationScripts(temporary, scripts)) {
            // As the other database files: owner and group only.
            QFile::setPermissions(temporary,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup);
            // The permissions are set before the rename, so they are in place when the file
            // appears under its final name.
            KFileUtils::renameFile(temporary, dbFile);
            return;
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Failed to create statistics database (sqlite): " << e.what();
    }
    // Reached after a failed script and after an exception, not after success. The failure is not
    // passed on, so start launches the threads all the same.
    QFile::remove(temporary);
}
