#ifndef JQDBINITDATA_H
#define JQDBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The job database's settings for one connection attempt.
class JqDbInitData : public KDbInitData
{
public:
    QString getUserName() const override { return userName; }
    QString getDbType() const override { return dbType; }
    /// The SQLite file, or the MySQL schema.
    QString getDbName() const override;
    QString getPassword() const override { return password; }
    QString getConnectOptions() const override;
    QString getHostName() const override { return hostName; }
    uint getPort() const override { return uint(port); }
    QTextStreamPtr_t getQueriesXml() const override;
    QString getSqliteJournalMode() const override { return journalMode; }
    QString getSettingsOrigin() const override { return settingsOrigin; }

    QString dbType;
    QByteArray sqliteFile;
    QString hostName;
    int port = 0;
    QString userName;
    QString password;
    QString databaseName;
    QString schemaScript;
    int cacheSize = 2000;
    QString journalMode;
    QString queriesXml;
    QString settingsOrigin = databaseIni();
};

#endif // JQDBINITDATA_H
