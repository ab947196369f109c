#include "KApmDbInitData.h"

#include "KovoServerInfo.h"

// Any type but "QSQLITE" gives the schema settings; the pool tells MySQL by
// the type's name.
KApmDbInitData::KApmDbInitData(const KovoServerInfo& info)
    : KStatsDbInitData(info.getDbType(), QString(), info.getDbName(), info.getDbHostName(),
                       info.getDbPort() > 0 ? info.getDbPort() : 3306, info.getDbUsername(), info.getDbPassword(),
                       info.getDbSqliteJournalMode())
{
}

KApmDbInitData::~KApmDbInitData() = default;
