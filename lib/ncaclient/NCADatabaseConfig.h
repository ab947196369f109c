#ifndef NCADATABASECONFIG_H
#define NCADATABASECONFIG_H

#include "KDebug.h"

#include <QtCore/QString>

/// The database settings of the installation, as "<install dir>/etc/
/// kovo_database.ini" states them, read when built and on `reload`. Nothing is
/// checked: users treat exactly "SQLITE" as the single-server SQLite files and
/// any other type as the cluster's MySQL schema.
class NCADatabaseConfig
{
public:
    NCADatabaseConfig(KDebug::StreamId logStream, const QString& installDirectory, const QString& dataDirectory);
    virtual ~NCADatabaseConfig();

    NCADatabaseConfig(const NCADatabaseConfig&) = default;
    NCADatabaseConfig& operator=(const NCADatabaseConfig&) = default;

    /// Reads the file again. A key that is gone keeps its previous value,
    /// except the port, which becomes 0.
    void reload();

    QString dbType;
    QString dbHost;
    /// 0 when the key is missing or not a decimal number.
    qint32 dbPort;
    QString dbName;
    QString dbUser;
    QString dbPassword;
    QString dataDirectory;
    QString installDirectory;
    KDebug::StreamId logStream;
    QString journalMode;

protected:
    void doInitialize();
};

#endif // NCADATABASECONFIG_H
