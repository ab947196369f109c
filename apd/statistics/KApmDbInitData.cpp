#include "KApmDbInitData.h"

#include "KovoServerInfo.h"

KApmDbInitData::KApmDbInitData(const KovoServerInfo& info)
    : _dbName(info.getDbName())
    , _dbType(info.getDbType())
    , _hostName(info.getDbHostName())
    , _password(info.getDbPassword())
    , _port(info.getDbPort() > 0 ? uint(info.getDbPort()) : 3306u)
    , _userName(info.getDbUsername())
    , _sqliteJournalMode(info.getDbSqliteJournalMode())
{
}

KApmDbInitData::~KApmDbInitData() = default;
