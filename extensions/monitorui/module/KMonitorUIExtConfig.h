#ifndef KMONITORUIEXTCONFIG_H
#define KMONITORUIEXTCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// What start-up hands the issues module's manager: where the event daemon's
/// commands socket is and how to reach the monitor database.
struct KMonitorUIExtConfig {
    /// The resolved commands transport: a socket path or a transport URI.
    QByteArray _networkClientParameter;
    QString _installDir;
    /// "db" under the data directory.
    QString _dbDir;
    QString _dbType;
    QString _dbName;
    QString _dbHostName;
    quint32 _dbPort = 3306;
    QString _dbUser;
    QString _dbPassword;
    QString _dbSqliteJournalMode;
};

#endif // KMONITORUIEXTCONFIG_H
