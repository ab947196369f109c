/*
 * Test base that turns a running daemon's installation into one ready for application deployments,
 * then feeds it work through the database. SetUp prepares the node agent's rows, PHP, the
 * configuration and the vhost file. The insert helpers form a chain in which each returns the id
 * the next one needs: descriptor, then version, then status row. queueDeploy runs that chain and
 * ends with the task, while queueAttach saves a task object instead. Afterwards status and audit
 * read back what became of the work, the first from the deployment tables and the second from the
 * node agent's.
 */
#ifndef APPDEPLOYFIXTURE_H
#define APPDEPLOYFIXTURE_H

// A daemon on SQLite with the node agent's database, PHP 8.2 for hook
// scripts and the default vhost, and the rows the GUI writes before a task
// about an application: package row and bytes, descriptor, application,
// version, this node's status row, the binding and the task.
#include "../../lib/deployment/ZipFixture.h"
#include "daemon/DaemonFixture.h"

#include "KDeplTask.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

// Both values go into the XML as they are, so they must already be valid element text. The
// application directory is app, with its document root at app/public and its hook scripts in
// scripts, so the packaged files have to use those paths.
inline QByteArray descriptor(const QString& name, const QString& version)
{
    return QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><name>%1</name><version><release>%2"
                          "</release></version><appdir>app</appdir><docroot>app/public</docroot>"
                          "<scriptsdir>scripts</scriptsdir></package>")
        .arg(name, version)
        .toUtf8();
}

class AppDeployFixture : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the steps below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        createNcaDb();
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, UNIQUE_NAME, DOCUMENT_ROOT) "
                           "VALUES (1, '__default__', 80, 1, 1, '__default__:80', '/srv/www')"));
        nca(QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, PORT, ADDRESS) VALUES (1, 0, '', 80, '*')"));
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/8.2/bin"))));
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        // QFile::link succeeds even when its target does not exist, so these assertions prove that
        // the links were made, not that PHP 8.2 is installed. With both in place,
        // php/active/bin/php leads through php/8.2 to /usr/bin/php8.2.
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"), install.path(QStringLiteral("php/8.2/bin/php"))));
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.use_symlinks_for_conf", "1"},
                                     {"kovo_deployment.webserver.restart_timeout", "10"}});
        // The directives were just written to disk, so the daemon has to reload before its
        // configuration is asked for the vhosts folder.
        daemon->doReloadConfiguration();
        vhosts = daemon->config()->getApacheVhostsDir();
        TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-80.conf"),
                         QByteArray("<VirtualHost *:80>\n</VirtualHost>\n"));
    }
    // The assertion returns from this helper alone: a failed statement fails the test, but the
    // caller carries on unless it checks HasFatalFailure.
    void nca(const QString& statement)
    {
        QString error;
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(ncaDb(), statement, &error)) << error.toStdString();
    }
    /// The package row with its bytes and a task descriptor for it; the descriptor's id.
    int insertPackage(const QString& baseUrl, const QByteArray& packageDescriptor, const ZipFixture::Entries& files,
                      const QString& name, const QString& version)
    {
        // The descriptor is stored twice, as deployment.xml in the archive and as text in the
        // package row, both from the same bytes.
        ZipFixture::Entries entries{{QStringLiteral("deployment.xml"), packageDescriptor}};
        entries << files;
        const QByteArray bytes = ZipFixture::bytes(install.path(QStringLiteral("tmp/fixture.zip")), entries);
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.prepare(QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES (?, ?, ?)"));
        query.addBindValue(name);
        query.addBindValue(version);
        query.addBindValue(QString::fromUtf8(packageDescriptor));
        // EXPECT is used because the fatal ASSERT macros need a function that returns void. After
        // a failed insert the steps below still run, and MAX(package_id) would then pick an older
        // package, if there is one.
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        query.prepare(QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                                     "deployment_packages"));
        query.addBindValue(bytes);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        // The new package is found as the highest package_id, so no other package may be inserted
        // between these statements. baseUrl is placed inside SQL quotes and must not contain a
        // single quote.
        sql(QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id) SELECT "
                           "MAX(package_id), '%1', 0 FROM deployment_packages").arg(baseUrl));
        return column(QStringLiteral("SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors")).value(0).toInt();
    }
    /// A version of the application over the descriptor; its id.
    int insertVersion(int appId, int descriptorId, qint64 creationTime = 0, qint64 lastUsed = 0)
    {
        sql(QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, creation_time, last_used) "
                           "VALUES (%1, %2, %3, %4)").arg(appId).arg(descriptorId).arg(creationTime).arg(lastUsed));
        return column(QStringLiteral("SELECT MAX(app_version_id) FROM deployment_apps_versions")).value(0).toInt();
    }
    /// This node's status row of the version; its id.
    int insertStatus(int versionId, const QString& state, int nextStatus = -1)
    {
        // The row is for node 0, the same node the tasks below are queued for.
        sql(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id, next_status) VALUES "
                           "(%1, '%2', 0, %3)").arg(versionId).arg(state).arg(nextStatus));
        return column(QStringLiteral("SELECT MAX(app_status_id) FROM deployment_app_status")).value(0).toInt();
    }
    /// A task row of this node for the descriptor.
    void queueTask(const char* type, int descriptorId, int auditId = 41)
    {
        // Keep the default audit id if the test reads audit(), which selects only the progress
        // rows of id 41.
        sql(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) VALUES (0, '%1', %2, %3)")
                .arg(QLatin1String(type)).arg(descriptorId).arg(auditId));
    }
    /// What the GUI writes before a DEPLOY: package row and bytes, descriptor,
    /// application, version, this node's status row, the binding, the task.
    int queueDeploy(const QString& baseUrl, const QByteArray& packageDescriptor, const ZipFixture::Entries& files,
                    const QString& name = QStringLiteral("shop"), const QString& version = QStringLiteral("2.1.0"),
                    int vhostId = 1)
    {
        // Order matters here, since each row refers to ids made before it, and the task comes last
        // so that what it refers to already exists. Each call inserts a new application, so a
        // further version of an existing one needs insertVersion with that application's id. The
        // default vhostId 1 is the vhost SetUp registers.
        const int descriptorId = insertPackage(baseUrl, packageDescriptor, files, name, version);
        sql(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('%1', 'Shop')").arg(baseUrl));
        const int appId = column(QStringLiteral("SELECT MAX(app_id) FROM deployment_apps")).value(0).toInt();
        const int versionId = insertVersion(appId, descriptorId, 100);
        insertStatus(versionId, QStringLiteral("WAITING_FOR_DEPLOY"));
        sql(QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) VALUES (%1, 0, %2, "
                           "'ATTACHED')").arg(appId).arg(vhostId));
        queueTask("DEPLOY", descriptorId);
        return versionId;
    }
    /// An ATTACH_VHOST task of the application to the vhosts ("5" or "5,6").
    void queueAttach(int appId, const QString& vhostIds, int auditId)
    {
        KDeplTask task;
        task.node_id = 0;
        task.type = KDeplTask::APPLICATION_ATTACH_VHOST;
        task.audit_id = auditId;
        // The application and vhost ids travel as text parameters of the task's own descriptor, so
        // no descriptor id is passed in.
        task.task_descriptor.kovo_params.addParam(QStringLiteral("appId"), QString::number(appId));
        task.task_descriptor.kovo_params.addParam(QStringLiteral("vhostsIds"), vhostIds);
        task.save(daemon->database()->getConnection());
    }
    // In SQL, joining text with NULL yields NULL, hence the IFNULL: a row in WAITING_FOR_DEPLOY
    // with a NULL message reads "WAITING_FOR_DEPLOY:". The first row returned is used without a
    // filter or order, so this suits tests with a single status row.
    QString status() { return column(QStringLiteral("SELECT status || ':' || IFNULL(last_message, '') FROM deployment_app_status")).value(0); }
    QStringList audit() { return ncaColumn(QStringLiteral("SELECT PROGRESS FROM NCA_AUDIT_PROGRESS WHERE AUDIT_ID = 41 ORDER BY AUDIT_PROGRESS_ID")); }

    // The daemon's Apache vhosts folder, known only once SetUp has reloaded the configuration; add
    // a slash before a file name.
    QString vhosts;
};

#endif // APPDEPLOYFIXTURE_H
