#ifndef PACKAGEFIXTURE_H
#define PACKAGEFIXTURE_H

// The daemon on a fresh installation with the node agent's database, PHP for
// the hook scripts and package files built by the test: ".kpk" libraries
// with an XML descriptor, ".zip" plugins with "deployment.json".
#include "../../../lib/deployment/ZipFixture.h"
#include "../daemon/DaemonFixture.h"

#include "KDDeploymentManager.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "KException.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

class PackageFixture : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        createNcaDb();
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/bin"))));
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"), install.path(QStringLiteral("php/8.2/bin/php"))));
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        operations = manager();
        connection = daemon->database()->getConnection();
    }
    void TearDown() override
    {
        connection = KDbConnectionPtr();
        DaemonFixture::TearDown();
    }
    static KDDeploymentManager* manager() { return KDDeploymentManager::instance(); }

    QString librariesDir() const { return QDir::cleanPath(daemon->config()->getAppsDir() + QStringLiteral("/../libraries")); }
    QString pluginsDir() const { return QDir::cleanPath(daemon->config()->getAppsDir() + QStringLiteral("/../plugins")); }

    static QByteArray libraryDescriptor(const QString& name, const QString& version)
    {
        return QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><type>library</type><name>%1</name>"
                              "<version><release>%2</release></version><scriptsdir>scripts</scriptsdir></package>")
            .arg(name, version)
            .toUtf8();
    }
    /// A library package file at `path`: its descriptor, "lib/<name>.php" and `extra`.
    void writeLibrary(const QString& path, const QString& name, const QString& version, ZipFixture::Entries extra = {})
    {
        ZipFixture::Entries entries{{QStringLiteral("deployment.xml"), libraryDescriptor(name, version)},
                                    {QStringLiteral("lib/%1.php").arg(name), version.toUtf8()}};
        entries << extra;
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(ZipFixture::write(path, entries));
    }
    static QByteArray pluginDescriptor(const QString& name, const QString& version, const QString& types)
    {
        return QStringLiteral("{\"name\":\"%1\",\"version\":\"%2\",\"type\":[%3]}").arg(name, version, types).toUtf8();
    }
    /// A plugin archive with files in "route" and "oxlen" and a marker of its version.
    void writePlugin(const QString& path, const QString& name, const QString& version,
                     const QString& types = QStringLiteral("\"route\""))
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(ZipFixture::write(path, {{QStringLiteral("deployment.json"), pluginDescriptor(name, version, types)},
                                             {QStringLiteral("route/index.php"), version.toUtf8()},
                                             {QStringLiteral("oxlen/panel.php"), "panel"}}));
    }

    /// The descriptor text and the bytes the package row keeps, replaced
    /// (in every row: these tests record one package at a time), as the GUI
    /// would have stored another package.
    void replaceStoredPackage(const QByteArray& descriptor, const ZipFixture::Entries& entries)
    {
        QSqlQuery query(connection->getDatabase());
        query.prepare(QStringLiteral("UPDATE deployment_packages SET package_descriptor = ?"));
        query.addBindValue(QString::fromUtf8(descriptor));
        ASSERT_TRUE(query.exec());
        query.prepare(QStringLiteral("UPDATE deployment_package_data SET data = ?"));
        query.addBindValue(ZipFixture::bytes(install.path(QStringLiteral("tmp/replaced.zip")), entries));
        ASSERT_TRUE(query.exec());
    }

    /// Passes of the loop until this node's queue is empty (at most 20).
    void runQueue()
    {
        for (int pass = 0; pass < 20; ++pass) {
            daemon->doPass();
            if (column(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks WHERE node_id = 0")).value(0) == QLatin1String("0"))
                return;
        }
        ADD_FAILURE() << "the queue did not empty: " << apdLog().toStdString();
    }
    /// A task in memory for an operation called directly.
    static KDeplTask task(const QByteArray& type, const KDeplTaskDescriptor& descriptor, int auditId = 51)
    {
        KDeplTask made;
        made.node_id = 0;
        made.type = type;
        made.task_descriptor = descriptor;
        made.audit_id = auditId;
        return made;
    }
    QStringList ncaRows(const QString& select)
    {
        QStringList values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("nca-rows"));
            db.setDatabaseName(ncaDb());
            if (db.open())
                for (const QStringList& row : TestSqlScript::rows(db, select))
                    values << row.join(QLatin1Char('|'));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("nca-rows"));
        return values;
    }
    QStringList audit(int auditId = 51)
    {
        return ncaRows(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = %1 ORDER BY AUDIT_PROGRESS_ID")
                           .arg(auditId));
    }
    QStringList notifications() { return ncaRows(QStringLiteral("SELECT TYPE || ':' || SEVERITY FROM NCA_NOTIFICATIONS ORDER BY ID")); }
    /// Whether the states appear in the log in this order, for the row's name.
    bool inOrder(const QString& name, const char* words, const QStringList& states)
    {
        const QString log = apdLog();
        int at = 0;
        for (const QString& state : states) {
            const int next = log.indexOf(QStringLiteral("Updating %1 %2 %3").arg(name, QLatin1String(words), state), at);
            if (next < 0)
                return false;
            at = next + 1;
        }
        return true;
    }

    /// A staged plugin's status write, refused inside a caller's transaction:
    /// the write's failure reaches the caller at the first attempt, the
    /// caller's transaction still open with its row, so that the caller
    /// stores both (it writes again and commits) or neither (it rolls back).
    void expectARefusedStatusWriteToBeTheCallers()
    {
        const QString zip = install.path(QStringLiteral("tmp/toolbar.zip"));
        writePlugin(zip, QStringLiteral("toolbar"), QStringLiteral("1.0"));
        ASSERT_TRUE(operations->plugins().deployPlugin(zip, connection)) << apdLog().toStdString();
        runQueue();
        const auto run = [this](const QString& statement) {
            QSqlQuery query(connection->getDatabase());
            ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
        };
        const auto storedStatus = [this] {
            return column(QStringLiteral("SELECT status FROM deployment_plugins_status")).value(0);
        };
        ASSERT_EQ(storedStatus(), QString::fromLatin1(KDeplPluginStatus::STAGED)) << apdLog().toStdString();
        run(QStringLiteral("CREATE TABLE refusals (n INTEGER)"));
        run(QStringLiteral("CREATE TABLE caller_rows (n INTEGER)"));
        run(connection->isSQlite()
                ? QStringLiteral("CREATE TRIGGER refuse_status BEFORE UPDATE ON deployment_plugins_status WHEN EXISTS "
                                 "(SELECT 1 FROM refusals) BEGIN SELECT RAISE(ABORT, 'refused'); END")
                : QStringLiteral("CREATE TRIGGER refuse_status BEFORE UPDATE ON deployment_plugins_status FOR EACH ROW "
                                 "BEGIN IF EXISTS (SELECT 1 FROM refusals) THEN SIGNAL SQLSTATE '45000' SET "
                                 "MESSAGE_TEXT = 'refused'; END IF; END"));
        for (const bool retried : {false, true}) {
            run(QStringLiteral("DELETE FROM caller_rows"));
            run(QStringLiteral("INSERT INTO refusals VALUES (1)"));
            KDeplPluginStatus status;
            status.loadByName(connection, 0, QStringLiteral("toolbar"));
            const int failuresBefore = apdLog().count(QStringLiteral("Commit error:"));

            connection->beginTransaction();
            run(QStringLiteral("INSERT INTO caller_rows VALUES (1)"));
            EXPECT_THROW(manager()->updatePluginStatus(status, connection, KDeplPluginStatus::UNSTAGED, QString()),
                         KException);
            EXPECT_EQ(apdLog().count(QStringLiteral("Commit error:")), failuresBefore + 1) << "one attempt";
            EXPECT_TRUE(connection->isInTransaction()) << "the caller's transaction is still open";
            run(QStringLiteral("INSERT INTO caller_rows VALUES (2)"));
            if (retried) {
                run(QStringLiteral("DELETE FROM refusals"));
                EXPECT_NO_THROW(
                    manager()->updatePluginStatus(status, connection, KDeplPluginStatus::UNSTAGED, QString()));
                EXPECT_NO_THROW(connection->commit());
            } else {
                connection->rollback();
                run(QStringLiteral("DELETE FROM refusals"));
            }
            EXPECT_EQ(column(QStringLiteral("SELECT n FROM caller_rows ORDER BY n")),
                      retried ? (QStringList{QStringLiteral("1"), QStringLiteral("2")}) : QStringList());
            EXPECT_EQ(storedStatus(),
                      QString::fromLatin1(retried ? KDeplPluginStatus::UNSTAGED : KDeplPluginStatus::STAGED));
        }
    }

    /// The manager, which owns the library and plugin operations.
    KDDeploymentManager* operations = nullptr;
    KDbConnectionPtr connection;
};

#endif // PACKAGEFIXTURE_H
