#ifndef GUIDBINITDATA_H
#define GUIDBINITDATA_H

#include "KDbInitData.h"

/// The connection settings of the management GUI's database: its SQLite file
/// "gui.db" in the database directory, or the cluster's MySQL schema.
class GuiDbInitData : public KDbInitData
{
public:
    GuiDbInitData() : _dbPort(0) {}
    /// `dbType` "SQLITE" (exactly) selects SQLite; anything else MySQL.
    GuiDbInitData(const QString& dbDir, const QString& dbType, const QString& dbUser, const QString& dbPassword,
                  const QString& dbHost, const QString& dbName, qint32 dbPort, const QString& sqliteJournalMode);
    ~GuiDbInitData() override;

    QString getUserName() const override { return _dbUser; }
    QString getDbType() const override { return _dbType; }
    QString getDbName() const override;
    QString getPassword() const override { return _dbPassword; }
    QString getConnectOptions() const override { return QString(); }
    QString getHostName() const override { return _dbHost; }
    uint getPort() const override { return static_cast<uint>(_dbPort); }
    /// The GUI database has no statement catalogue.
    QTextStreamPtr_t getQueriesXml() const override { return QTextStreamPtr_t(); }
    QString getSqliteJournalMode() const override { return _sqliteJournalMode; }

private:
    QString _dbDir;
    QString _dbType;
    QString _dbUser;
    QString _dbPassword;
    QString _dbHost;
    QString _dbName;
    qint32 _dbPort;
    QString _sqliteJournalMode;
};

#endif // GUIDBINITDATA_H
