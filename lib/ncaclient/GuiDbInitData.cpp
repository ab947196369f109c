/*
 * Translates the GUI's database settings into Qt driver names and lets the chosen driver decide
 * what the database name is.
 */
#include "GuiDbInitData.h"

GuiDbInitData::GuiDbInitData(const QString& dbDir, const QString& dbType, const QString& dbUser,
                             const QString& dbPassword, const QString& dbHost, const QString& dbName, qint32 dbPort,
                             const QString& sqliteJournalMode)
    : _dbDir(dbDir), _dbType(dbType == QLatin1String("SQLITE") ? QStringLiteral("QSQLITE") : QStringLiteral("QMYSQL")),
      _dbUser(dbUser), _dbPassword(dbPassword), _dbHost(dbHost), _dbName(dbName), _dbPort(dbPort),
      _sqliteJournalMode(sqliteJournalMode)
{
}

GuiDbInitData::~GuiDbInitData() = default;

QString GuiDbInitData::getDbName() const
{
    // SQLite takes a file path as its name: a directory of "/data/db" gives "/data/db/gui.db", and
    // the configured name is ignored.
    if (_dbType == QLatin1String("QSQLITE"))
        return _dbDir + QStringLiteral("/gui.db");
    return _dbName;
}
