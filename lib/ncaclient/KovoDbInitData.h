#ifndef KOVODBINITDATA_H
#define KOVODBINITDATA_H

#include "KDbInitData.h"
#include "NCADatabaseConfig.h"

#include <QtCore/QString>

/// The node database's settings as a pool asks for them, taken from a copy of
/// the installation's database settings: exactly "SQLITE" is the file
/// "<data dir>/db/nca.db", any other type the configured MySQL schema.
class KovoDbInitData : public KDbInitData
{
public:
    explicit KovoDbInitData(const NCADatabaseConfig& config, const QString& connectOptions = QString());
    ~KovoDbInitData() override;

    QString getUserName() const override;
    QString getDbType() const override;
    QString getDbName() const override;
    QString getPassword() const override;
    QString getConnectOptions() const override;
    QString getHostName() const override;
    uint getPort() const override;
    QTextStreamPtr_t getQueriesXml() const override;
    QString getSqliteJournalMode() const override;

    /// Connect options of the private SQLite connections: wait up to 15 s for
    /// another writer's lock.
    static QString sqliteBusyTimeoutOption();

private:
    bool isSqlite() const;

    QString _connectOptions;
    NCADatabaseConfig _config;
};

#endif // KOVODBINITDATA_H
