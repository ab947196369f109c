#ifndef KDEPLDBINITDATA_H
#define KDEPLDBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QString>

class KDConfig;

/// How the deployment daemon reaches the deployment database: the SQLite file
/// "<data_dir>/db/deployment.db" on a single server, the cluster's MySQL
/// schema otherwise. Holds copies: a pool opened after a reload needs a new one.
class KDeplDbInitData : public KDbInitData
{
public:
    /// Only the exact driver name "QSQLITE" selects the file; the
    /// configuration is not kept.
    explicit KDeplDbInitData(const KDConfig* config);
    ~KDeplDbInitData() override;

    QString getUserName() const override { return userName; }
    QString getDbType() const override { return dbType; }
    QString getDbName() const override { return dbName; }
    QString getPassword() const override { return password; }
    QString getConnectOptions() const override { return connectOptions; }
    QString getHostName() const override { return hostName; }
    uint getPort() const override { return uint(port); }
    /// Null: the deployment database has no statement catalogue.
    QTextStreamPtr_t getQueriesXml() const override { return queriesXml; }
    QString getSqliteJournalMode() const override { return sqliteJournalMode; }

    /// The SQLite file of a data directory.
    static QString sqliteFile(const QString& dataDir);

private:
    QString connectOptions;
    QString dbName;
    QString dbType;
    QString hostName;
    QString password;
    qint32 port;
    QTextStreamPtr_t queriesXml;
    QString userName;
    QString sqliteJournalMode;
};

#endif // KDEPLDBINITDATA_H
