/*
 * Translates an NCADatabaseConfig into the connection values a KDb pool is built from. isSqlite
 * decides the driver and the database name; the other getters pass on settings or the connect
 * options.
 */
#include "KovoDbInitData.h"

KovoDbInitData::KovoDbInitData(const NCADatabaseConfig& config, const QString& connectOptions)
    : _connectOptions(connectOptions), _config(config)
{
}

KovoDbInitData::~KovoDbInitData() = default;

QString KovoDbInitData::sqliteBusyTimeoutOption()
{
    // Qt takes this value in milliseconds, so a locked database is waited for up to 15 seconds.
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(15000);
}

bool KovoDbInitData::isSqlite() const
{
    // The match is exact and case-sensitive; any other text selects MySQL.
    return _config.dbType == QLatin1String("SQLITE");
}

QString KovoDbInitData::getUserName() const
{
    return _config.dbUser;
}

QString KovoDbInitData::getDbType() const
{
    return isSqlite() ? QStringLiteral("QSQLITE") : QStringLiteral("QMYSQL");
}

QString KovoDbInitData::getDbName() const
{
    // For SQLite the name is a file path: a data directory of "/data" gives "/data/db/nca.db".
    return isSqlite() ? _config.dataDirectory + QStringLiteral("/db/nca.db") : _config.dbName;
}

QString KovoDbInitData::getPassword() const
{
    return _config.dbPassword;
}

QString KovoDbInitData::getConnectOptions() const
{
    return _connectOptions;
}

QString KovoDbInitData::getHostName() const
{
    return _config.dbHost;
}

uint KovoDbInitData::getPort() const
{
    return uint(_config.dbPort);
}

QTextStreamPtr_t KovoDbInitData::getQueriesXml() const
{
    return QTextStreamPtr_t();
}

QString KovoDbInitData::getSqliteJournalMode() const
{
    return _config.journalMode;
}
