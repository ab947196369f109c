#include "KDeplDatabaseEntry.h"

#include "KSafeSqlQuery.h"

#include <QtSql/QSqlRecord>

QVariant KDeplDatabaseEntry::column(KSafeSqlQuery& query, const char* name)
{
    return query.value(query.record().indexOf(QLatin1String(name)));
}
