/*
 * Works out the connection settings of the statistics database once, in the constructor; the
 * getters then only return them. The database type decides whether the name is a file path or the
 * configured schema.
 */
#include "KStatsDbInitData.h"

#include "KDConfig.h"

KStatsDbInitData::KStatsDbInitData(const QString& dbType, const QString& dataDir, const QString& dbName,
                                   const QString& hostName, qint32 port, const QString& userName,
                                   const QString& password, const QString& journalMode)
    : _dbType(dbType), _hostName(hostName), _password(password), _port(port), _userName(userName),
      _sqliteJournalMode(journalMode)
{
    // The comparison is exact and case-sensitive. Other types get no connect options.
    if (dbType == QLatin1String("QSQLITE")) {
        _dbName = dataDir + QStringLiteral("/db/statistics.db");
        // Several threads and the GUI share the file: wait up to a minute for a lock.
        _connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(60000);
    } else {
        _dbName = dbName;
    }
}

// A port of zero or below becomes 3306, MySQL's default.
KStatsDbInitData::KStatsDbInitData(const KDConfig& config)
    : KStatsDbInitData(config.getDbType(), config.getDataDir(), config.getDbName(), config.getDbHostName(),
                       config.getDbPort() > 0 ? config.getDbPort() : 3306, config.getDbUserName(),
                       config.getDbPassword(), config.getDbSqliteJournalMode())
{
}

KStatsDbInitData::~KStatsDbInitData() = default;
