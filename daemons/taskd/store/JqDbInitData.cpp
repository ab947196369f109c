#include "JqDbInitData.h"

#include <QtCore/QTextStream>

QString JqDbInitData::getDbName() const
{
    if (dbType == QLatin1String("QSQLITE")) {
        const int nul = sqliteFile.indexOf('\0');
        return QString::fromLatin1(sqliteFile.constData(), nul < 0 ? sqliteFile.size() : nul);
    }
    return databaseName;
}

QString JqDbInitData::getConnectOptions() const
{
    if (dbType == QLatin1String("QSQLITE"))
        return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(60000);
    return QStringLiteral("MYSQL_OPT_RECONNECT=1");
}

QTextStreamPtr_t JqDbInitData::getQueriesXml() const
{
    // The stream owns a copy of the text, so it outlives these settings.
    QString* text = new QString(queriesXml);
    return QTextStreamPtr_t(new QTextStream(text, QIODevice::ReadOnly), [text](QTextStream* stream) {
        delete stream;
        delete text;
    });
}
