#ifndef NCANODEDBFIXTURE_H
#define NCANODEDBFIXTURE_H

// A fresh installation, the node agent's log captured at DBG3 and the node
// database laid out by the installation's own creation script: its SQLite
// file or, built with KOVO_TEST_MARIADB, a private MariaDB schema.
#include "KDb.h"
#include "KDbConnection.h"
#include "NCALog.h"
#include "TestEnvironment.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

class NCANodeDbFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        previousLog = NCA_LOG;
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString script = QStringLiteral("share/nca_mysql_create_schema.sql");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        const QString script = QStringLiteral("share/nca_sqlite_create_schema.sql");
#endif
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(script), &error)) << error.toStdString();
    }
    void TearDown() override { NCA_LOG = previousLog; }

    bool isMySql() const { return maria != nullptr; }

    void exec(const QString& statement)
    {
        QSqlQuery query(conn->getDatabase());
        EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn->getDatabase(), select); }

    TestInstallation install;
    // Semaphore key files in the installation, which removes their semaphores.
    TestEnvironmentVariable tmpDir{"KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))};
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};

#endif // NCANODEDBFIXTURE_H
