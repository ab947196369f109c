#ifndef NCADBINITDATA_H
#define NCADBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QString>

class NCAConfig;

/// The node daemon's connection settings for a pool: its SQLite file
/// "<data dir>/db/nca.db" on a single server, the cluster's MySQL schema
/// otherwise. Built from the configuration or from explicit values (a join
/// request checks a database other than the configured one: its failures
/// name the join task, not the database ini file, as the settings' source).
class NCADbInitData : public KDbInitData
{
public:
    explicit NCADbInitData(const NCAConfig& config);
    NCADbInitData(const QString& schemaName, const QString& dbType, const QString& hostName, const QString& userName,
                  const QString& password, uint port, const QString& dataDir);
    ~NCADbInitData() override;

    QString getUserName() const override { return _userName; }
    /// The Qt driver: "QSQLITE" or "QMYSQL".
    QString getDbType() const override { return _driver; }
    QString getDbName() const override { return _dbName; }
    QString getPassword() const override { return _password; }
    QString getConnectOptions() const override { return _connectOptions; }
    QString getHostName() const override { return _hostName; }
    uint getPort() const override { return _port; }
    QTextStreamPtr_t getQueriesXml() const override { return _queriesXml; }
    QString getSqliteJournalMode() const override { return _journalMode; }
    QString getSettingsOrigin() const override { return _settingsOrigin; }

private:
    QString _connectOptions;
    QString _dbName;
    QString _driver;
    QString _hostName;
    QString _password;
    uint _port;
    QTextStreamPtr_t _queriesXml;
    QString _userName;
    QString _journalMode;
    QString _settingsOrigin;
};

#endif // NCADBINITDATA_H
