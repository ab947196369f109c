#include "JqQueriesXml.h"

QString jqCreateMysqlQueriesXml(const QString& sqliteXml, const QString& mysqlXml)
{
    QString merged = sqliteXml;
    merged.replace(QLatin1String("</KDb>"), mysqlXml + QLatin1String("</KDb>"));
    return merged;
}
