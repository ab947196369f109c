/*
 * Writes the ini settings of a temporary installation, builds the daemon on them and runs its
 * serviceInit(), so a derived test starts with an open database. Tests then work on the daemon's
 * own connection pool through sql() and column(), and read its effects from the log files. The
 * node agent's database is not part of the set-up: a test that needs it calls createNcaDb() first.
 */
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
        ASSERT_TRUE(install.isValid());
        // Settings are written before the daemon is built, which is handed the path of this ini
        // file.
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.daemon.log_verbosity_level", "5"}});
        install.writeFile(QStringLiteral("etc/conf.d/statistics.ini"), "kovo_statistics.log_verbosity_level=5\n");
        // Qt allows one application object per process, so an existing one is reused and stays its
        // owner's.
        if (!QCoreApplication::instance())
            application.reset(new QCoreApplication(argc, argv));
        iniArg = QFile::encodeName(install.path(QStringLiteral("etc/apd.ini")));
        // Laid out as for main(): two arguments and a closing null.
        char* arguments[] = {program.data(), iniArg.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        ASSERT_TRUE(daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()));
        ASSERT_TRUE(daemon->database());
    }
    // Ends the daemon here, since a derived test's members are destroyed before this class's and
    // the daemon would otherwise outlive them.
    void TearDown() override { daemon.reset(); }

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
    /// Runs a statement on a connection of the daemon's pool.
    void sql(const QString& statement)
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString() << " " << statement.toStdString();
    }
    // Gives the first column of each row as text, NULL as empty. A failed statement is reported
    // and gives an empty list.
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
    // Must stay above argv, whose initialiser takes its data pointer.
    QByteArray program = "apd";
    char* argv[2] = {program.data(), nullptr};
    QByteArray iniArg;
    std::unique_ptr<QCoreApplication> application;
    // Declared last, so even without TearDown() it would be destroyed before the application and
    // the installation.
    std::unique_ptr<KClusterDaemon> daemon;
};

#endif // DAEMONFIXTURE_H
