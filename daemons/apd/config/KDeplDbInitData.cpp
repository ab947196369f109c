/*
 * Turns the loaded configuration into connection settings, with the driver name deciding between a
 * local file and a named schema.
 */
#include "KDeplDbInitData.h"

#include "KDConfig.h"

KDeplDbInitData::KDeplDbInitData(const KDConfig* config) : dbType(config->getDbType()), port(0)
{
    if (dbType == QLatin1String("QSQLITE")) {
        dbName = sqliteFile(config->getDataDir());
        // In milliseconds: a statement waits up to 60 seconds for another connection's lock before
        // failing as busy.
        connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(60000);
    } else {
        dbName = config->getDbName();
    }
    hostName = config->getDbHostName();
    password = config->getDbPassword();
    port = config->getDbPort();
    userName = config->getDbUserName();
    sqliteJournalMode = config->getDbSqliteJournalMode();
}

KDeplDbInitData::~KDeplDbInitData() = default;

QString KDeplDbInitData::sqliteFile(const QString& dataDir)
{
    // Plain concatenation: "/data" gives "/data/db/deployment.db", and an empty directory gives a
    // path at the filesystem root.
    return dataDir + QStringLiteral("/db/deployment.db");
}
