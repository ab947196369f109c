#ifndef DEPLOYNODE_H
#define DEPLOYNODE_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <memory>
#include <thread>

class KSemaphore;
class MonitorNode;

/// The deployment side of a node: the machine's web server (Apache or nginx)
/// on a configuration of the node's own under <node>/web that takes in the
/// installation's sites.d as an installer leaves it (the default virtual
/// host's file "kovo-default-vhost-<port>.conf" including the default
/// server's alias directory), the suite's restart agent played by a thread
/// that waits on the restart semaphore and reloads the web server, packages
/// made by the installed `pkgtool`, and the deployment rows the GUI writes
/// in deployment.db. The web server and the thread end with the object.
class DeployNode
{
public:
    enum WebServer
    {
        Apache,
        Nginx
    };

    DeployNode(const MonitorNode& node, WebServer server);
    ~DeployNode();
    DeployNode(const DeployNode&) = delete;
    DeployNode& operator=(const DeployNode&) = delete;

    /// Lays out the web server's configuration and points the agent and
    /// the deployment daemon at it; false (with error()) on failure.
    bool layOut();
    bool startWebServer();
    /// Stops the web server; true once its pid is gone.
    bool stopWebServer();
    int port() const { return _port; }
    /// The web server's own configuration test (`apache2ctl -t`, `nginx -t`):
    /// its exit code, the output in `output`.
    int configTest(QString* output) const;
    /// Reloads the web server as the restart agent does: true when done.
    bool reloadWebServer() const;
    /// The web server's reloads the restart agent made so far.
    int restarts() const { return _restarts.load(); }

    /// A GET through the web server: the HTTP status (0 when none came) and the body.
    int get(const QString& path, QByteArray* body = nullptr) const;
    /// Until a GET of the path answers 200 with a body holding `text`.
    bool waitForPage(const QString& path, const QByteArray& text) const;
    /// Until a GET of the path no longer answers 200.
    bool waitForNoPage(const QString& path) const;

    /// A package of the application "shop" made by `pkgtool create` and
    /// `pkgtool pack`, its descriptor replaced by one of that version and
    /// with the files given (paths relative to the package, e.g.
    /// "data/index.html", "scripts/post_stage.php"); the archive's path,
    /// empty (with error()) on failure.
    QString makePackage(const QString& version, const QMap<QString, QByteArray>& files);

    /// The GUI's rows of a DEPLOY of the package at the URL, bound to the
    /// virtual host: package, bytes, descriptor, application, version,
    /// this node's status row, the binding and the task; the status row's id.
    int queueDeploy(const QString& packageFile, const QString& baseUrl, int vhostId, int auditId);
    /// The GUI's rows of an UPGRADE of the deployed application to the package.
    int queueUpgrade(const QString& packageFile, int auditId);
    /// The GUI's rows of a ROLLBACK to the version in force before the last upgrade.
    int queueRollback(int auditId);
    /// The GUI's rows of a REMOVE of the application.
    int queueRemove(int auditId);

    /// Until the node's task queue in deployment.db is empty.
    bool waitForTasksDone() const;
    /// The application's id, -1 before its deploy was queued.
    int appId() const { return _appId; }
    /// The application's status rows as "version:status:next_status", in id order.
    QStringList statusRows() const;
    /// The first column of each row of a query on deployment.db.
    QStringList deploymentColumn(const QString& select) const;
    /// The default server's id in NCA_VHOSTS, -1 before the agent listed it.
    int defaultVhostId() const;

    /// The web server's document root (nginx serves applications through links there).
    QString docroot() const;
    /// The installation's virtual-hosts directory the deployment daemon writes.
    QString sitesDir() const;
    QString error() const { return _error; }
    /// For failure messages: the last GET of the page, the web server's error log.
    std::string diagnostics(const QString& path) const;

    static const int LongWaitMs = 60000;

private:
    bool exec(const QString& statement, const QList<QByteArray>& blobs = QList<QByteArray>()) const;
    /// Package row, bytes and task descriptor; the descriptor's id.
    int insertPackage(const QString& packageFile, const QString& version, const QString& baseUrl);
    int lastId(const char* table, const char* column) const;
    /// The pending status row of the version, the row in force pointing at
    /// it, and the task; the pending row's id.
    int queuePending(int versionId, const char* state, const char* type, int descriptorId, int auditId);
    void restartAgent();

    const MonitorNode& _node;
    WebServer _server;
    QString _web;
    QString _control;
    int _port = 0;
    int _appId = -1;
    QString _baseUrl;
    int _vhostId = -1;
    /// Status rows of the version in force and of the one before it.
    int _inForce = -1;
    int _previousVersion = -1;
    int _inForceVersion = -1;
    int _lastDescriptor = -1;
    mutable QString _error;
    std::atomic<bool> _stop{false};
    std::atomic<int> _restarts{0};
    std::unique_ptr<KSemaphore> _semaphore;
    std::unique_ptr<std::thread> _agent;
};

#endif // DEPLOYNODE_H
