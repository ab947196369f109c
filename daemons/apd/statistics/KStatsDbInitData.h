#ifndef KSTATSDBINITDATA_H
#define KSTATSDBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QString>

class KDConfig;

/// The connection settings of the statistics database: the SQLite file
/// "<data_dir>/db/statistics.db" on a single server, the cluster's MySQL
/// schema otherwise. Used through SQL text, so it has no statement catalogue.
class KStatsDbInitData : public KDbInitData
{
public:
    /// The daemon's database settings from "kovo_database.ini"; only the exact
    /// type "QSQLITE" selects the SQLite file under the data directory.
    KStatsDbInitData(const QString& dbType, const QString& dataDir, const QString& dbName, const QString& hostName,
                     qint32 port, const QString& userName, const QString& password, const QString& journalMode);
    /// The same from the daemon's configuration.
    explicit KStatsDbInitData(const KDConfig& config);
    ~KStatsDbInitData() override;

    QString getUserName() const override { return _userName; }
    QString getDbType() const override { return _dbType; }
    QString getDbName() const override { return _dbName; }
    QString getPassword() const override { return _password; }
    QString getConnectOptions() const override { return _connectOptions; }
    QString getHostName() const override { return _hostName; }
    uint getPort() const override { return uint(_port); }
    QTextStreamPtr_t getQueriesXml() const override { return _queriesXml; }
    QString getSqliteJournalMode() const override { return _sqliteJournalMode; }

private:
    QString _connectOptions;
    QString _dbName;
    QString _dbType;
    QString _hostName;
    QString _password;
    qint32 _port;
    QTextStreamPtr_t _queriesXml;
    QString _userName;
    QString _sqliteJournalMode;
};

#endif // KSTATSDBINITDATA_H
