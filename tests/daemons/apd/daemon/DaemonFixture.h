#ifndef DAEMONFIXTURE_H
#define DAEMONFIXTURE_H

// A KClusterDaemon in the test's own process, initialised on a fresh
// installation the way the program does it, for what its reload changes.
#include "KClusterDaemon.h"
#include "KDConfig.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"
#include "TestSqliteCatalogue.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <memory>

class DaemonFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetRunState();
        ASSERT_TRUE(install.isValid());
        // The database files' catalogue is process-wide: bound to this test's installation.
        TestSqliteCatalogue::bind(install.root());
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.daemon.log_verbosity_level", "5"}});
        install.writeFile(QStringLiteral("etc/conf.d/statistics.ini"), "kovo_statistics.log_verbosity_level=5\n");
        if (!QCoreApplication::instance())
            application.reset(new QCoreApplication(argc, argv));
        beforeInit();
        if (HasFatalFailure())
            return;
        iniArg = QFile::encodeName(install.path(QStringLiteral("etc/apd.ini")));
        char* arguments[] = {program.data(), iniArg.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        ASSERT_TRUE(daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()));
        ASSERT_TRUE(daemon->database());
    }
    /// The installation's last changes before the daemon's first load.
    virtual void beforeInit() {}
    void TearDown() override
    {
        daemon.reset();
        resetRunState();
    }
    /// What the daemon keeps for the whole run of its process: each test is a
    /// run of its own, whatever ran before it in this process.
    static void resetRunState()
    {
        deployedDefaultLibraries = false;
        lastDetectedApps = QDateTime();
        KClusterDaemon::_shouldReloadConfig = false;
        apdReloadBegan.acquire(apdReloadBegan.available());
        apdNormalOperation.acquire(apdNormalOperation.available());
    }

    QString apdLog() const { return QString::fromUtf8(install.readFile(QStringLiteral("var/log/apd.log"))); }
    QString statisticsLog() const
    {
        return QString::fromUtf8(install.readFile(QStringLiteral("var/log/statistics.log")));
    }
    /// The node agent's database of the installation, made by the product's script.
    QString ncaDb() const { return install.path(QStringLiteral("var/db/nca.db")); }
    void createNcaDb()
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaDb(), install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
    }
    /// One text per row of a select on nca.db, its columns joined by "|".
    QStringList ncaColumn(const QString& select)
    {
        QStringList values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("nca-column"));
            db.setDatabaseName(ncaDb());
            if (db.open())
                for (const QStringList& row : TestSqlScript::rows(db, select))
                    values << row.join(QLatin1Char('|'));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("nca-column"));
        return values;
    }
    /// Runs a statement on a connection of the daemon's pool.
    void sql(const QString& statement)
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString() << " " << statement.toStdString();
    }
    QStringList column(const QString& select)
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        EXPECT_TRUE(query.exec(select)) << query.lastError().text().toStdString();
        QStringList values;
        while (query.next())
            values << query.value(0).toString();
        return values;
    }

    TestInstallation install;
    int argc = 1;
    QByteArray program = "apd";
    char* argv[2] = {program.data(), nullptr};
    QByteArray iniArg;
    std::unique_ptr<QCoreApplication> application;
    std::unique_ptr<KClusterDaemon> daemon;
};

#endif // DAEMONFIXTURE_H
