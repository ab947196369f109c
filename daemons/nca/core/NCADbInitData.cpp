#include "NCADbInitData.h"

#include "NCAConfig.h"
#include "NCADatabaseConfig.h"

namespace
{
const QString SQLITE_OPTIONS = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(15000);
} // namespace

NCADbInitData::NCADbInitData(const NCAConfig& config) : _port(0), _settingsOrigin(databaseIni())
{
    const NCADatabaseConfig& db = *config._dbConfig;
    if (db.dbType == QLatin1String("SQLITE")) {
        _driver = QStringLiteral("QSQLITE");
        _dbName = config._dataDir + QStringLiteral("/db/nca.db");
        _connectOptions = SQLITE_OPTIONS;
    } else {
        _driver = QStringLiteral("QMYSQL");
        _dbName = db.dbName;
    }
    _hostName = db.dbHost;
    _password = db.dbPassword;
    _port = uint(db.dbPort);
    _userName = db.dbUser;
    _journalMode = db.journalMode;
}

NCADbInitData::NCADbInitData(const QString& schemaName, const QString& dbType, const QString& hostName,
                             const QString& userName, const QString& password, uint port, const QString& dataDir)
    : _hostName(hostName), _password(password), _port(port), _userName(userName),
      _settingsOrigin(QStringLiteral("the join task"))
{
    const QString type = dbType.toUpper();
    if (type == QLatin1String("SQLITE") || type == QLatin1String("QSQLITE")) {
        _driver = QStringLiteral("QSQLITE");
        _connectOptions = SQLITE_OPTIONS;
        _dbName = dataDir + QStringLiteral("/db/nca.db");
    } else if (type == QLatin1String("MYSQL")) {
        _driver = QStringLiteral("QMYSQL");
        _dbName = schemaName;
    } else {
        _driver = type;
    }
}

NCADbInitData::~NCADbInitData() = default;
