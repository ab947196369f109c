#ifndef KAPMDBINITDATA_H
#define KAPMDBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QString>

class KovoServerInfo;

/// The connection settings of the URL Scope writer in a cluster: the shared
/// schema named in the installation's "kovo_database.ini", used through SQL
/// text only (no statement catalogue, no connect options).
class KApmDbInitData : public KDbInitData
{
public:
    explicit KApmDbInitData(const KovoServerInfo& info);
    ~KApmDbInitData() override;

    QString getUserName() const override { return _userName; }
    QString getDbType() const override { return _dbType; }
    QString getDbName() const override { return _dbName; }
    QString getPassword() const override { return _password; }
    QString getConnectOptions() const override { return _connectOptions; }
    QString getHostName() const override { return _hostName; }
    uint getPort() const override { return _port; }
    QTextStreamPtr_t getQueriesXml() const override { return _queriesXml; }
    QString getSqliteJournalMode() const override { return _sqliteJournalMode; }

private:
    QString _connectOptions;
    QString _dbName;
    QString _dbType;
    QString _hostName;
    QString _password;
    uint _port;
    QTextStreamPtr_t _queriesXml;
    QString _userName;
    QString _sqliteJournalMode;
};

#endif // KAPMDBINITDATA_H
