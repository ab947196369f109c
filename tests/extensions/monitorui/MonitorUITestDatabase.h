#ifndef MONITORUITESTDATABASE_H
#define MONITORUITESTDATABASE_H

// A monitor database for the issues module's tests, written by the event
// daemon's own chain (unserialize, iterate, aggregate, database stage): on
// SQLite in the installation tree, or, built with KOVO_MONITOR_UI_MARIADB, on
// the private MariaDB server, with kovo_database.ini pointing at it.

#include "KMEventsReport.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtSql/QSqlDatabase>

#include <memory>

class KMDbInitData;
class TestMariaDb;

class MonitorUITestDatabase
{
public:
    explicit MonitorUITestDatabase(TestInstallation& install);
    ~MonitorUITestDatabase();

    static bool isMySql();

    /// Creates the schema (MariaDB) and the settings; false with `error` set.
    bool open(QString* error);
    /// Runs each report through the chain, then finalizes it.
    void write(const QList<KMEventsReport*>& reports);
    /// Runs a statement on an admin connection; false with `error` set.
    bool sql(const QByteArray& text, QString* error = nullptr);
    int clusterIdOf(const QByteArray& aggKey);
    QSqlDatabase admin();
    /// The private MariaDB server (null on SQLite).
    TestMariaDb* server() const { return _server.get(); }

    /// The request host with the issues module over this database.
    TestKovoHost::Result run(const QJsonArray& script, const QStringList& extraOptions = QStringList());

private:
    TestInstallation& _install;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<KMDbInitData> _monitor;
    std::unique_ptr<KMDbInitData> _deployment;
};

#endif // MONITORUITESTDATABASE_H
