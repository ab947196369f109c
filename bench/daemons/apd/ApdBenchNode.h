// A single server for the benchmarks that run the deployment daemon's own
// pass in their process: an installation with PHP 8.2, the "active" link in
// the configuration, no discovery, the node agent's default vhost on port
// 80, the daemon started on it, and the rows the GUI writes for a DEPLOY.
#ifndef APDBENCHNODE_H
#define APDBENCHNODE_H

#include "BenchSql.h"
#include "KClusterDaemon.h"
#include "KDConfig.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <memory>

// start() must succeed before queueDeploy() is called, since that dereferences the daemon and its
// database. The node owns the process's QCoreApplication, of which Qt allows one at a time, so two
// started nodes cannot exist side by side.
class ApdBenchNode
{
public:
    /// False when the installation or its daemon could not be set up.
    bool start()
    {
        // Must exist before the daemon, which is handed QCoreApplication::instance() below.
        _application.reset(new QCoreApplication(_argc, _argv));
        // The directives have to be in the file before serviceInit(), which is given its path on
        // the command line.
        TestFiles::setIniDirectives(_install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.use_symlinks_for_conf", "1"},
                                     {"kovo_deployment.webserver.restart_timeout", "10"},
                                     {"kovo_deployment.detect_apps", "0"}});
        QDir().mkpath(_install.path(QStringLiteral("php/8.2/bin")));
        _install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        QFile::link(QStringLiteral("/usr/bin/php8.2"), _install.path(QStringLiteral("php/8.2/bin/php")));
        // Makes php/active/bin/php lead through php/8.2/bin/php to the system's /usr/bin/php8.2,
        // so the installation needs no PHP build of its own.
        QFile::link(_install.path(QStringLiteral("php/8.2")), _install.path(QStringLiteral("php/active")));
        const QString nca = ncaDb();
        // The schema script has to run first, as the two inserts below need its tables.
        if (!TestSqlScript::runOnSqliteFile(nca, _install.path(QStringLiteral("share/nca_sqlite_create_schema.sql"))))
            return false;
        // The fixed ID 1 is what the binding below and the vhost_id in queueDeploy() refer to.
        TestSqlScript::execOnSqliteFile(nca, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, "
                                                            "UNIQUE_NAME, DOCUMENT_ROOT) VALUES (1, '__default__', 80, 1, "
                                                            "1, '__default__:80', '/srv/www')"));
        TestSqlScript::execOnSqliteFile(nca, QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, "
                                                            "PORT, ADDRESS) VALUES (1, 0, '', 80, '*')"));
        QByteArray ini = QFile::encodeName(_install.path(QStringLiteral("etc/apd.ini")));
        // Laid out like main()'s argv: two entries and a closing null pointer. The pointers lead
        // into _program and the local `ini`, which must stay unchanged while they are used.
        char* arguments[] = {_program.data(), ini.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        // A daemon without a database counts as a failure too, so queueDeploy() can dereference
        // database() after a successful start().
        if (!daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()) || !daemon->database())
            return false;
        // Written after serviceInit(), because the directory comes from the daemon's own
        // configuration.
        TestFiles::write(daemon->config()->getApacheVhostsDir() + QStringLiteral("/kovo-default-vhost-80.conf"),
                         QByteArray("<VirtualHost *:80>\n</VirtualHost>\n"));
        return true;
    }
    /// The rows the GUI writes for a DEPLOY of version 1.0 of the package
    /// `name` (its bytes stored as one chunk) at `url`, bound to the default
    /// vhost, with audit 41.
    bool queueDeploy(const QString& name, const QByteArray& descriptor, const QByteArray& package, const QString& url)
    {
        KDb& db = *daemon->database();
        // The rows go in by dependency, and each MAX(...) picks the newest row of the table filled
        // before it, so nothing else may insert into these tables meanwhile. The && chain stops at
        // the first failed statement and returns false; rows already written are not taken back
        // here. The task row comes last, so a failure before it leaves no task pointing at a
        // half-written application.
        return sql(db, QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES (?, '1.0', ?)"),
                   {name, QString::fromUtf8(descriptor)}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                                      "deployment_packages"),
                   {package}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id) "
                                      "SELECT MAX(package_id), ?, 0 FROM deployment_packages"),
                   {url}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES (?, ?)"), {url, name}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id) SELECT MAX(app_id), "
                                      "(SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors) FROM "
                                      "deployment_apps")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) SELECT "
                                      "MAX(app_version_id), 'WAITING_FOR_DEPLOY', 0 FROM deployment_apps_versions")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) SELECT "
                                      "MAX(app_id), 0, 1, 'ATTACHED' FROM deployment_apps")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) SELECT 0, "
                                      "'DEPLOY', MAX(task_descriptor_id), 41 FROM deployment_tasks_descriptors"));
    }
    QString path(const QString& relative) const { return _install.path(relative); }
    QString ncaDb() const { return _install.path(QStringLiteral("var/db/nca.db")); }

    // Null until start() has reached the point of creating it.
    std::unique_ptr<KClusterDaemon> daemon;

private:
    // QCoreApplication holds on to these for its lifetime, which is why they are members and not
    // locals of start().
    int _argc = 1;
    QByteArray _program = "apd";
    // Points into _program's buffer, so _program must be declared, and thereby initialised, before
    // it.
    char* _argv[2] = {_program.data(), nullptr};
    std::unique_ptr<QCoreApplication> _application;
    TestInstallation _install;
};

#endif
