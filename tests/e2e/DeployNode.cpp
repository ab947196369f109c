#include "DeployNode.h"

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"
#include "WebServersUnderTest.h"

#include "KSemaphore.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace
{
QAtomicInt s_connections;

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

/// Runs a program with a bounded wait: its exit code, -1 when it did not end normally.
int run(const QString& program, const QStringList& arguments, QString* output = nullptr,
        const QString& workingDir = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(DeployNode::LongWaitMs);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    if (!ended) {
        process.kill();
        process.waitForFinished(DeployNode::LongWaitMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

/// The descriptor of the application "shop" at that version: its tree
/// under data/ is the document root, its hooks under scripts/.
QByteArray shopDescriptor(const QString& version)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n"
               "  <type>application</type>\n  <name>shop</name>\n  <summary>shop</summary>\n"
               "  <version>\n    <release>%1</release>\n  </version>\n"
               "  <appdir>data</appdir>\n  <docroot>data</docroot>\n  <scriptsdir>scripts</scriptsdir>\n"
               "</package>\n")
        .arg(version)
        .toUtf8();
}
} // namespace

DeployNode::DeployNode(const MonitorNode& node, WebServer server) : _node(node), _server(server)
{
    _web = node.path(QStringLiteral("web"));
}

DeployNode::~DeployNode()
{
    _stop = true;
    if (_agent)
        _agent->join();
    if (_semaphore)
        _semaphore->remove();
    stopWebServer();
}

QString DeployNode::docroot() const
{
    return _web + QStringLiteral("/docroot");
}

QString DeployNode::sitesDir() const
{
    return _node.path(QStringLiteral("etc/sites.d"));
}

bool DeployNode::layOut()
{
    _port = freePort();
    const QString sites = sitesDir();
    const QByteArray port = QByteArray::number(_port);
    const QByteArray w = QFile::encodeName(_web);
    const QByteArray s = QFile::encodeName(sites);
    const QByteArray root = QFile::encodeName(docroot());
    // The default server's alias directory must exist for the agent's parse of the configuration.
    if (!QDir().mkpath(sites + QStringLiteral("/http/__default__/0")) || !QDir().mkpath(docroot()) ||
        !QDir().mkpath(_web + QStringLiteral("/logs"))) {
        _error = QStringLiteral("cannot lay out the web server's directories");
        return false;
    }
    TestFiles::write(docroot() + QStringLiteral("/index.html"), "the default site\n");
    QString mainFile;
    if (_server == Apache) {
        const QByteArray modules = "/usr/lib/apache2/modules/";
        QByteArray user;
        if (::geteuid() == 0)
            user = "User www-data\nGroup www-data\n";
        TestFiles::write(_web + QStringLiteral("/conf/envvars"), "export APACHE_LOG_DIR=" + w + "/logs\n");
        mainFile = _web + QStringLiteral("/conf/apache2.conf");
        TestFiles::write(
            mainFile, "ServerRoot " + w + "\nDefaultRuntimeDir " + w + "\nPidFile " + w + "/apache.pid\nErrorLog " + w +
                          "/logs/error.log\nMutex file:" + w + " default\n" + user + "LoadModule mpm_event_module " +
                          modules + "mod_mpm_event.so\nLoadModule authz_core_module " + modules +
                          "mod_authz_core.so\nLoadModule alias_module " + modules +
                          "mod_alias.so\nLoadModule dir_module " + modules +
                          "mod_dir.so\nDirectoryIndex index.html\nServerName localhost\nListen 127.0.0.1:" + port +
                          "\n<VirtualHost 127.0.0.1:" + port + ">\n    DocumentRoot " + root + "\n    Include " + s +
                          "/kovo-default-vhost-" + port + ".conf\n</VirtualHost>\n");
        TestFiles::write(sites + QStringLiteral("/kovo-default-vhost-%1.conf").arg(_port),
                         "IncludeOptional " + s + "/http/__default__/0/*.conf\n");
        _control = WebServersUnderTest::writeScript(_web + QStringLiteral("/apachectl"),
                                                    "APACHE_CONFDIR='" + w + "/conf' exec " +
                                                        WebServersUnderTest::apacheCtl().toUtf8() + " \"$@\"\n");
    } else {
        QByteArray user;
        if (::geteuid() == 0)
            user = "user www-data;\n";
        mainFile = _web + QStringLiteral("/nginx.conf");
        TestFiles::write(mainFile, user + "pid " + w + "/nginx.pid;\nerror_log " + w +
                                       "/logs/error.log;\nevents {}\nhttp {\n    access_log off;\n"
                                       "    client_body_temp_path " +
                                       w + "/t1;\n    proxy_temp_path " + w + "/t2;\n    fastcgi_temp_path " + w +
                                       "/t3;\n    uwsgi_temp_path " + w + "/t4;\n    scgi_temp_path " + w +
                                       "/t5;\n    server {\n        listen 127.0.0.1:" + port +
                                       ";\n        server_name _;\n        root " + root + ";\n        include " + s +
                                       "/kovo-default-vhost-" + port + ".conf;\n    }\n}\n");
        TestFiles::write(sites + QStringLiteral("/kovo-default-vhost-%1.conf").arg(_port),
                         "include " + s + "/http/__default__/0/*.conf;\n");
        _control = WebServersUnderTest::writeScript(_web + QStringLiteral("/nginx"),
                                                    "exec " + WebServersUnderTest::nginx().toUtf8() + " -p '" + w +
                                                        "' -c '" + QFile::encodeName(mainFile) + "' -e '" + w +
                                                        "/logs/error.log' \"$@\"\n");
    }
    // What the installer writes for this web server.
    _node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                        {{"kovo.webserver_type", _server == Apache ? "apache" : "nginx"}});
    QMap<QByteArray, QByteArray> agent{{"kovo_server_daemon.webserver_config_file", QFile::encodeName(mainFile)}};
    if (_server == Apache)
        agent.insert("kovo_server_daemon.webserver.apache.ctl", QFile::encodeName(_control));
    _node.setDirectives(QStringLiteral("etc/nca.ini"), agent);
    QMap<QByteArray, QByteArray> deployment{{"kovo_deployment.webserver.restart_timeout", "60"}};
    if (_server == Nginx)
        deployment.insert("kovo_deployment.webserver.nginx.docroot", root);
    _node.setDirectives(QStringLiteral("etc/apd.ini"), deployment);

    // The suite's restart agent: it makes the semaphore and waits on it. The
    // key file lies in the node's tmp/, as for every process of the node.
    {
        TestEnvironmentVariable dir("KOVO_TMPDIR", QFile::encodeName(_node.tmp()));
        _semaphore.reset(new KSemaphore(0, QStringLiteral("RestartAgentSem"), KDebug::DEVNULL));
    }
    if (!_semaphore->isOk()) {
        _error = QStringLiteral("cannot make the restart agent's semaphore: ") + _semaphore->semaphoreError();
        return false;
    }
    _agent.reset(new std::thread([this] { restartAgent(); }));
    return true;
}

void DeployNode::restartAgent()
{
    while (!_stop) {
        if (_semaphore->tryAcquire(1)) {
            if (reloadWebServer())
                ++_restarts;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool DeployNode::startWebServer()
{
    const int code = _server == Apache ? run(_control, {QStringLiteral("start")}) : run(_control, {});
    return code == 0 && TransportTest::waitUntil([&] { return get(QStringLiteral("/")) == 200; }, LongWaitMs);
}

bool DeployNode::reloadWebServer() const
{
    return (_server == Apache ? run(_control, {QStringLiteral("graceful")})
                              : run(_control, {QStringLiteral("-s"), QStringLiteral("reload")})) == 0;
}

bool DeployNode::stopWebServer()
{
    const QString pidFile = _web + (_server == Apache ? QStringLiteral("/apache.pid") : QStringLiteral("/nginx.pid"));
    const qint64 pid = TestFiles::read(pidFile).trimmed().toLongLong();
    if (pid <= 0 || TestFiles::processHasEnded(pid))
        return true;
    if (_server == Apache)
        run(_control, {QStringLiteral("stop")});
    else
        run(_control, {QStringLiteral("-s"), QStringLiteral("stop")});
    return TransportTest::waitUntil([&] { return TestFiles::processHasEnded(pid); }, LongWaitMs);
}

int DeployNode::configTest(QString* output) const
{
    return run(_control, {QStringLiteral("-t")}, output);
}

int DeployNode::get(const QString& path, QByteArray* body) const
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"), QStringLiteral("-w"),
                QStringLiteral("\n%{http_code}"), QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path)});
    if (!curl.waitForFinished(LongWaitMs)) {
        curl.kill();
        curl.waitForFinished(LongWaitMs);
        return 0;
    }
    QByteArray out = curl.readAllStandardOutput();
    const int cut = out.lastIndexOf('\n');
    if (body)
        *body = out.left(cut);
    return out.mid(cut + 1).toInt();
}

bool DeployNode::waitForPage(const QString& path, const QByteArray& text) const
{
    return TransportTest::waitUntil(
        [&] {
            QByteArray body;
            return get(path, &body) == 200 && body.contains(text);
        },
        LongWaitMs);
}

std::string DeployNode::diagnostics(const QString& path) const
{
    QByteArray body;
    const int status = get(path, &body);
    return QStringLiteral("GET %1: %2\n%3\nerror log:\n%4")
        .arg(path)
        .arg(status)
        .arg(QString::fromUtf8(body.left(2000)),
             QString::fromUtf8(TestFiles::read(_web + QStringLiteral("/logs/error.log")).right(4000)))
        .toStdString();
}

bool DeployNode::waitForNoPage(const QString& path) const
{
    return TransportTest::waitUntil([&] { return get(path) != 200; }, LongWaitMs);
}

QString DeployNode::makePackage(const QString& version, const QMap<QString, QByteArray>& files)
{
    const QString work = _node.path(QStringLiteral("packages/") + version);
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    const QString pkgtool = _node.installedPath(QStringLiteral("bin/pkgtool"));
    QString output;
    if (run(pkgtool, {QStringLiteral("create"), QStringLiteral("shop")}, &output, work) != 0) {
        _error = QStringLiteral("pkgtool create failed: ") + output;
        return QString();
    }
    TestFiles::write(work + QStringLiteral("/shop/deployment.xml"), shopDescriptor(version));
    // The page of each version is the test's own: the web servers here run no PHP.
    QFile::remove(work + QStringLiteral("/shop/data/index.php"));
    for (auto file = files.constBegin(); file != files.constEnd(); ++file)
        TestFiles::write(work + QStringLiteral("/shop/") + file.key(), file.value());
    if (run(pkgtool, {QStringLiteral("pack"), work + QStringLiteral("/shop")}, &output, work) != 0) {
        _error = QStringLiteral("pkgtool pack failed: ") + output;
        return QString();
    }
    const QStringList made = QDir(work).entryList({QStringLiteral("*.kpk")}, QDir::Files);
    if (made.size() != 1) {
        _error = QStringLiteral("pkgtool pack wrote no single archive: ") + output;
        return QString();
    }
    return work + QLatin1Char('/') + made.first();
}

bool DeployNode::exec(const QString& statement, const QList<QByteArray>& blobs) const
{
    const QString name = QStringLiteral("deploy-gui-%1").arg(s_connections.fetchAndAddOrdered(1));
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(_node.path(QStringLiteral("var/db/deployment.db")));
        // The daemon writes the same file: wait for its locks as the GUI does.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        if (db.open()) {
            QSqlQuery query(db);
            // A statement that did not prepare would report its bound
            // values as a parameter count mismatch: tell the real error.
            done = query.prepare(statement);
            for (const QByteArray& blob : blobs)
                query.addBindValue(blob);
            done = done && query.exec();
            if (!done)
                _error = query.lastError().text() + QStringLiteral(": ") + statement.left(200);
        } else {
            _error = db.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return done;
}

QStringList DeployNode::deploymentColumn(const QString& select) const
{
    QStringList column;
    for (const QStringList& row : GuiDatabase(_node.path(QStringLiteral("var/db/deployment.db"))).rows(select))
        column << row.value(0);
    return column;
}

int DeployNode::lastId(const char* table, const char* column) const
{
    return deploymentColumn(QStringLiteral("SELECT MAX(%1) FROM %2").arg(QLatin1String(column), QLatin1String(table)))
        .value(0, QStringLiteral("-1"))
        .toInt();
}

int DeployNode::defaultVhostId() const
{
    const QString id = GuiDatabase(_node).value(QStringLiteral("SELECT ID FROM NCA_VHOSTS WHERE IS_DEFAULT = 1"));
    return id.isEmpty() ? -1 : id.toInt();
}

int DeployNode::insertPackage(const QString& packageFile, const QString& version, const QString& baseUrl)
{
    const QByteArray bytes = TestFiles::read(packageFile);
    if (bytes.isEmpty() ||
        !exec(QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('shop', "
                             "'%1', ?)")
                  .arg(version),
              {shopDescriptor(version)}) ||
        !exec(QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                             "deployment_packages"),
              {bytes}) ||
        !exec(QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id, "
                             "creation_time) SELECT MAX(package_id), '%1', 0, %2 FROM deployment_packages")
                  .arg(baseUrl)
                  .arg(QDateTime::currentSecsSinceEpoch())))
        return -1;
    return lastId("deployment_tasks_descriptors", "task_descriptor_id");
}

namespace
{
/// The version of a package archive named "shop-<version>.kpk".
QString versionOf(const QString& packageFile)
{
    QString name = QFileInfo(packageFile).completeBaseName();
    return name.mid(name.indexOf(QLatin1Char('-')) + 1);
}
} // namespace

int DeployNode::queueDeploy(const QString& packageFile, const QString& baseUrl, int vhostId, int auditId)
{
    _baseUrl = baseUrl;
    _vhostId = vhostId;
    _lastDescriptor = insertPackage(packageFile, versionOf(packageFile), baseUrl);
    if (_lastDescriptor < 0 ||
        !exec(
            QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('%1', 'Shop')").arg(baseUrl)))
        return -1;
    _appId = lastId("deployment_apps", "app_id");
    if (!exec(QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, creation_time) VALUES "
                             "(%1, %2, %3)")
                  .arg(_appId)
                  .arg(_lastDescriptor)
                  .arg(QDateTime::currentSecsSinceEpoch())))
        return -1;
    _inForceVersion = lastId("deployment_apps_versions", "app_version_id");
    if (!exec(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (%1, "
                             "'WAITING_FOR_DEPLOY', 0)")
                  .arg(_inForceVersion)) ||
        !exec(QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) VALUES "
                             "(%1, 0, %2, 'ATTACHED')")
                  .arg(_appId)
                  .arg(vhostId)))
        return -1;
    _inForce = lastId("deployment_app_status", "app_status_id");
    if (!exec(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) VALUES (0, "
                             "'DEPLOY', %1, %2)")
                  .arg(_lastDescriptor)
                  .arg(auditId)))
        return -1;
    return _inForce;
}

int DeployNode::queuePending(int versionId, const char* state, const char* type, int descriptorId, int auditId)
{
    if (!exec(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (%1, '%2', 0)")
                  .arg(versionId)
                  .arg(QLatin1String(state))))
        return -1;
    const int pending = lastId("deployment_app_status", "app_status_id");
    if (!exec(QStringLiteral("UPDATE deployment_app_status SET next_status = %1 WHERE app_status_id = %2")
                  .arg(pending)
                  .arg(_inForce)) ||
        !exec(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) VALUES (0, "
                             "'%1', %2, %3)")
                  .arg(QLatin1String(type))
                  .arg(descriptorId)
                  .arg(auditId)))
        return -1;
    return pending;
}

int DeployNode::queueUpgrade(const QString& packageFile, int auditId)
{
    const int descriptor = insertPackage(packageFile, versionOf(packageFile), _baseUrl);
    if (descriptor < 0 || !exec(QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, "
                                               "creation_time) VALUES (%1, %2, %3)")
                                    .arg(_appId)
                                    .arg(descriptor)
                                    .arg(QDateTime::currentSecsSinceEpoch() + 1)))
        return -1;
    const int version = lastId("deployment_apps_versions", "app_version_id");
    const int pending = queuePending(version, "WAITING_FOR_UPGRADE", "UPGRADE", descriptor, auditId);
    if (pending < 0)
        return -1;
    _previousVersion = _inForceVersion;
    _inForceVersion = version;
    _inForce = pending;
    _lastDescriptor = descriptor;
    return pending;
}

int DeployNode::queueRollback(int auditId)
{
    // The GUI marks the version to go back to as the last used one.
    if (_previousVersion < 0 ||
        !exec(QStringLiteral("UPDATE deployment_apps_versions SET last_used = %1 WHERE app_version_id = %2")
                  .arg(QDateTime::currentSecsSinceEpoch())
                  .arg(_previousVersion)))
        return -1;
    const int pending = queuePending(_previousVersion, "WAITING_FOR_ROLLBACK", "ROLLBACK", _lastDescriptor, auditId);
    if (pending < 0)
        return -1;
    _inForceVersion = _previousVersion;
    _previousVersion = -1;
    // The row in force again is the one the version had before the upgrade.
    _inForce = deploymentColumn(QStringLiteral("SELECT MIN(app_status_id) FROM deployment_app_status WHERE "
                                               "app_version_id = %1")
                                    .arg(_inForceVersion))
                   .value(0)
                   .toInt();
    _lastDescriptor = deploymentColumn(QStringLiteral("SELECT task_descriptor_id FROM deployment_apps_versions WHERE "
                                                      "app_version_id = %1")
                                           .arg(_inForceVersion))
                          .value(0)
                          .toInt();
    return pending;
}

int DeployNode::queueRemove(int auditId)
{
    return queuePending(_inForceVersion, "WAITING_FOR_REMOVE", "REMOVE", _lastDescriptor, auditId);
}

bool DeployNode::waitForTasksDone() const
{
    return TransportTest::waitUntil(
        [&] {
            return deploymentColumn(QStringLiteral("SELECT COUNT(*) FROM deployment_tasks")) ==
                   QStringList{QStringLiteral("0")};
        },
        LongWaitMs);
}

QStringList DeployNode::statusRows() const
{
    return deploymentColumn(
        QStringLiteral(
            "SELECT p.version || ':' || s.status || ':' || s.next_status FROM deployment_app_status s JOIN "
            "deployment_apps_versions v ON v.app_version_id = s.app_version_id JOIN "
            "deployment_tasks_descriptors d ON d.task_descriptor_id = v.task_descriptor_id JOIN "
            "deployment_packages p ON p.package_id = d.package_id WHERE v.app_id = %1 ORDER BY s.app_status_id")
            .arg(_appId));
}
