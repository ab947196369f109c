/*
 * Reads the installation's database settings from its ini file into public fields, in the same way
 * at construction and on reload. Each pass uses a new reader, and the fields are assigned one
 * after another with no locking, so a reload must not run while another thread reads them.
 */
#include "NCADatabaseConfig.h"

#include "KScanDir.h"

#include <QtCore/QDir>

NCADatabaseConfig::NCADatabaseConfig(KDebug::StreamId log, const QString& installDir, const QString& dataDir)
    : dbPort(0), dataDirectory(dataDir), installDirectory(installDir), logStream(log)
{
    doInitialize();
}

NCADatabaseConfig::~NCADatabaseConfig() = default;

void NCADatabaseConfig::reload()
{
    doInitialize();
}

void NCADatabaseConfig::doInitialize()
{
    KScanDir reader(logStream);
    reader.addFile(installDirectory + QDir::separator() + QLatin1String("etc") + QDir::separator() +
                   QLatin1String("kovo_database.ini"));
    reader.scan();

    reader.getStringValueTrimmed(QStringLiteral("kovo.database.type"), dbType);
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.host_name"), dbHost);
    // Goes through a fresh local string, so a missing key leaves it empty and the conversion fails
    // instead of keeping the old port. "3306" gives 3306, while "33o6" gives 0.
    QString port;
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.port"), port);
    bool ok = false;
    dbPort = port.toInt(&ok, 10);
    if (!ok)
        dbPort = 0;
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.user"), dbUser);
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.password"), dbPassword);
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.name"), dbName);
    reader.getStringValueTrimmed(QStringLiteral("kovo.database.sqlite_journal_mode"), journalMode);
}
