#ifndef KDDEPLOYMENTMANAGER_H
#define KDDEPLOYMENTMANAGER_H

#include "KDAppOperations.h"
#include "KDLibraryOperations.h"
#include "KDNodeOperations.h"
#include "KDPluginOperations.h"
#include "KDbConnectionPtr.h"
#include "KovoServerInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <functional>
#include <map>
#include <memory>

class KDAliasWriter;
class KDConfig;
class KDScriptsExecutor;
class KDPackageHandler;
class KDeplAppStatus;
class KDeplAppVersion;
class KDeplLibStatus;
class KDeplPluginStatus;
class KDeplTask;
class KDeplTaskDescriptor;
class NCAAuditWriter;
class NCAVhost;

/// The sibling services that deployment tasks start and stop.
enum KOVO_SERVICE_TYPE
{
    KOVO_SERVICE_MONITOR = 0,
    KOVO_SERVICE_JOBQUEUE = 1,
    KOVO_SERVICE_SESSD = 2
};

/// A hook script's environment: (name, value) pairs in order; a later pair
/// of a name replaces an earlier one.
typedef QList<QPair<QString, QString>> KDHookEnvironment;

/// The process-wide deployment manager: every deployment task, the default
/// libraries and plugins and the requests to the node agent go through it.
/// Created on first use and never destroyed; used from the main thread.
class KDDeploymentManager
{
public:
    static KDDeploymentManager* instance();

    /// Binds the manager to the daemon's configuration (not owned: it is
    /// reloaded in place; null unbinds it before it goes) and rebuilds the
    /// server layout and the audit writer. Throws on an Apache node without
    /// its applications directory.
    void initialize(KDConfig* config);
    KDConfig* config() const { return _config; }

    /// The operations the manager owns, one object per kind of package or
    /// work; the task handler and the daemon's loop call them directly.
    KDAppOperations& applications() { return _applications; }
    KDLibraryOperations& libraries() { return _libraries; }
    KDPluginOperations& plugins() { return _plugins; }
    KDNodeOperations& node() { return _node; }

    // --- Task operations that depend on the package type ------------------------------
    /// An application is deployed here; a library or plugin package by its operations.
    void deploy(KDeplTask& task, KDbConnectionPtr connection);
    void redeploy(KDeplTask& task, KDbConnectionPtr connection);
    void upgrade(KDeplTask& task, KDbConnectionPtr connection);
    void remove(KDeplTask& task, KDbConnectionPtr connection);
    /// A one-shot discovery pass over a fresh scan (KDAppsDetector), by the
    /// periodic discovery's rules: suggestions no longer found are withdrawn
    /// (rows of applications taken under management stay, found or not) and
    /// new candidates recorded. False when the scan found none; true
    /// otherwise, also after a failure, which is logged. No task calls it.
    bool detectIntegrateableApps(KDbConnectionPtr connection);
    /// Empties the applications and web-server configuration directories
    /// (the default virtual host's files stay), through KDInstalledFiles.
    void deleteAppsData(KDbConnectionPtr connection);
    /// The node's library directories go when it joins a cluster (KDInstalledFiles).
    void deleteLibsData(KDbConnectionPtr connection);

    // --- Status updaters ----------------------------------------------------------------
    /// Moves the row to the new status and message, in a transaction of its
    /// own unless one is open; 10 attempts a second apart, each failure
    /// logged "Commit error:", the last one thrown.
    void updateAppStatus(KDeplAppStatus& status, KDbConnectionPtr connection, const QByteArray& newStatus,
                         const QString& message);
    void updateLibStatus(KDeplLibStatus& status, KDbConnectionPtr connection, const QByteArray& newStatus,
                         const QString& message);
    void updatePluginStatus(KDeplPluginStatus& status, KDbConnectionPtr connection, const QByteArray& newStatus,
                            const QString& message);

    // --- URLs ---------------------------------------------------------------------------
    /// The application's directory below the applications directory:
    /// "http/__default__/0" or scheme/host/port, then the decoded path.
    static QString pathFromUrl(const QString& url);
    /// The URL as served by the virtual host: its scheme, first port and
    /// name (the default server for the default host); unchanged without one.
    /// Throws for a vhost whose name is no host name (a line end, a blank).
    QUrl adjustUrlToVhost(const QString& url, QSharedPointer<NCAVhost> vhost) const;
    /// A stored URL as QUrl: the host "<default-server>", which QUrl refuses,
    /// is held as a reserved name that urlText turns back into the marker.
    static QUrl parseUrl(const QString& url);
    static QString urlText(const QUrl& url);
    /// Whether the URL is on the default server (no host, or its marker).
    static bool isDefaultServer(const QUrl& url);

    // --- Requests to the node agent ------------------------------------------------------
    /// Queues task 38 ("Restart Web Server") and, with `follow`, task 0 with
    /// [1], each waited for up to the restart time-out; throws when the last
    /// one queued was not taken in time.
    void doRestartWebserver(KDbConnectionPtr connection, bool ignoreFailures, bool follow);
    /// Queues task 53 with the host's new document root; waits up to 60 s.
    void doModifyVhostDocroot(KDbConnectionPtr connection, QSharedPointer<NCAVhost> vhost, const QString& docroot,
                              const QString& realDocroot);
    /// Queues task 55 for the host; waits up to 60 s.
    void doRestoreVhostDocroot(KDbConnectionPtr connection, int vhostId, bool ignoreFailures);
    /// Queues task 20 for the application (not in command-line mode); waits up to 30 s.
    void doNotifyNCAMonitorRulesUpdated(KDbConnectionPtr connection, int appId);

    // --- Default libraries and plugins -----------------------------------------------------
    QStringList getDefaultLibrariesKps() const;
    QStringList getDefaultPluginsKpks() const;
    /// Set the listed files aside as "<file>.bak" (a leftover file beside its
    /// set-aside copy is deleted), and bring them back.
    void moveDefaultLibrariesKpks();
    void moveDefaultPluginsKpks();
    void restoreDefaultLibrariesKpks();
    void restoreDefaultPluginsKpks();

    // --- Hook scripts ----------------------------------------------------------------------
    /// Runs the named hook of an application: the server-wide script first,
    /// then the package's. True when every script found succeeded; false
    /// when one failed and that is tolerated (ignoreFailures, or a name with
    /// "deactivate", "unstage" or "rollback"); otherwise throws.
    bool executeDeploymentScript(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                                 const QString& scriptName);
    bool executeLibraryDeploymentScript(KDeplLibStatus& status, KDbConnectionPtr connection,
                                        KDPackageHandler& package, const QString& scriptName);
    KDHookEnvironment doPrepareEnvironment(KDeplAppStatus& status, KDPackageHandler& package,
                                           KDbConnectionPtr connection);
    KDHookEnvironment doPrepareLibraryEnvironment(KDeplLibStatus& status, KDPackageHandler& package,
                                                  KDbConnectionPtr connection);
    /// The executor of one hook; tests and other platforms may replace it.
    /// The manager sets its time limit and the web server's user and group.
    std::function<std::unique_ptr<KDScriptsExecutor>()> hookRunnerFactory;

    // --- Install paths ---------------------------------------------------------------------
    /// Why the row's install path is not the version folder that staging
    /// makes for it (KDInstallPaths::appProblem below the applications
    /// directory, for the descriptor's base URL); empty when it is.
    QString installPathProblem(const KDeplAppStatus& status) const;
    /// Throws "Install path <path> of <base URL> is refused: <why>" unless
    /// the install path is such a folder.
    void checkInstallPath(const KDeplAppStatus& status) const;
    /// The application's document root on disk: the checked install path,
    /// "/" and the descriptor's document root below it, which may climb out
    /// of it or lead through a link no more than the install path may.
    /// Throws with the reason otherwise (and "docRoot %1 is not in %2").
    QString documentRootOf(const KDeplAppStatus& status) const;

    // --- Links ---------------------------------------------------------------------------
    /// Makes `link` a symbolic link to `target`, replacing a link there in
    /// one rename (KConfinedPath::Folder::placeLink). The link lies below
    /// `root` (by default the applications directory), reached without a
    /// link; what stands at its name must be a link or nothing: anything
    /// else is left alone. False, with "Cannot create directory link." and
    /// the reason logged, when it is refused or cannot be made.
    bool doCreateSymLink(const QString& target, const QString& link);
    bool doCreateSymLink(const QString& target, const QString& link, const QString& root);
    /// The same, logging nothing: the reason goes to `problem`.
    bool doCreateSymLink(const QString& target, const QString& link, const QString& root, QString* problem);
    /// Points the application's "active" link at `target`; `isNew` becomes
    /// true when there was no link. The link path, with a "/" unless it
    /// already pointed right. Throws when something other than a link stands
    /// at "active" (the engine never makes anything else there), the way
    /// to it leads through a link, or the link cannot be made.
    QString createSymlinkForApp(const KDeplAppStatus& status, const QString& target, bool& isNew);
    /// Points the library's "default" link at this version: only for an
    /// install path that is a library version folder (KDInstallPaths).
    bool doCreateSymLinkForLibStatus(const KDeplLibStatus& status);
    /// Unlinks the application's "active" link; only a link is removed.
    void removeSymlinkForApp(const KDeplAppStatus& status);
    /// The document-root link under <appsDir>/dr/ of Apache with PHP-FPM;
    /// empty for any other set-up.
    QString getDRSymlink(QSharedPointer<NCAVhost> vhost, const KDeplAppStatus& status, const QUrl& url,
                         const QString& docroot);
    /// Deletes the dangling links of <appsDir>/dr/.
    void removeBrokenDRSymlinks();

    // --- Application deploy ---------------------------------------------------------------
    /// The application version of a loaded status row: package, staging, activation.
    void doDeploy(KDeplAppStatus& status, KDbConnectionPtr connection);
    /// The unpacked package of the row's version; a name or version that
    /// could climb or hide in a path is refused. Throws KException.
    std::unique_ptr<KDPackageHandler> openAppPackage(KDeplAppStatus& status, KDbConnectionPtr connection);
    void doStageForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package);
    /// Places the unpacked application into <apps>/<url path>/<version>_<version id>.
    void doStage(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package);
    void doActivateForDeploy(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package);
    void doActivate(KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                    bool runHookScripts, bool rulesChanged);
    void doAttachAppToVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection, bool alsoRestartServer,
                            bool skipRestart);
    /// Apache, nginx or (IIS) nothing; `restart` and `served` as for doModifyApacheConf.
    void doModifyWebserverConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection, bool& restart,
                               QString& served);
    void doModifyNginxConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection, bool& restart,
                           QString& served);
    /// APPLICATION_ATTACH_VHOST: "appId" onto the vhosts of "vhostsIds", one
    /// restart at the end; failures end up in the bindings and the audit.
    void applicationAttachVhost(KDeplTask& task, KDbConnectionPtr connection);

    // --- Web-server configuration of an application -------------------------------------------
    /// The alias writers of Apache and nginx; without one (null) the
    /// virtual-host writers of the installation are used.
    void setAliasWriters(std::unique_ptr<KDAliasWriter> apache, std::unique_ptr<KDAliasWriter> nginx);
    /// Serves the application on the vhost through Apache: the vhost's
    /// document root (task 53) for the root of an ordinary vhost, else an
    /// alias file; through the "active" link when links are used and a
    /// document-root link under <appsDir>/dr/ with PHP-FPM. `restart`
    /// becomes true when Apache must be restarted; `served` is what it serves.
    void doModifyApacheConf(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection, bool& restart,
                            QString& served);
    /// Takes the application's Apache alias off the vhost; in a removal the
    /// vhost's document root is restored (task 55) where the application owned it.
    void doRemoveWebserverConf(KDeplTaskDescriptor& descriptor, qint64 vhostId, KDbConnectionPtr connection,
                               bool removal, bool unused);
    /// The same, with nginx's alias file or "_docroot_" link.
    void doDetachAppFromVhost(KDeplAppStatus& status, int vhostId, KDbConnectionPtr connection, bool removal,
                              bool unused);
    /// Off every vhost. In a removal the bindings go, the web server is
    /// restarted and a failure is only logged; otherwise failures are thrown.
    void doDeactivate(KDeplAppStatus& status, KDbConnectionPtr connection, bool removal, bool unused);
    /// The old version steps aside for the new one during an upgrade.
    void deactivateAppForUpgrade(KDbConnectionPtr connection, KDeplAppStatus& oldStatus, KDeplAppStatus& newStatus);
    /// APPLICATION_DETACH_VHOST: "appId" off the vhosts of "vhostsIds";
    /// failures end up in the bindings and the audit trail, never thrown.
    void applicationDetachVhost(KDeplTask& task, KDbConnectionPtr connection);
    /// The configuration directory of a URL: "http/__default__/0" for the
    /// default server, else scheme/host/port (80 without a port).
    static QString configSubDir(const QUrl& url);

    // --- Persistent resources ------------------------------------------------------------
    /// Moves each resource (a path below both install paths) from the old
    /// version's tree into the new one; the list is emptied. Both trees are
    /// walked by descriptors from the install paths down: links are moved as
    /// links and never followed, and a resource that is absolute after its
    /// one leading "/", that climbs with "..", or whose way leads through a
    /// link is refused with a warning. The callers check the install paths.
    void movePersistentResources(QStringList& resources, const QString& source, const QString& target);

    // --- Application and library information ----------------------------------------------
    /// APPLICATION_DEFINED: the information row of the application at the
    /// task's base URL (no version, no web-server path).
    void applicationDefined(KDeplTask& task, KDbConnectionPtr connection);
    /// APPLICATION_UNDEFINED: deletes the information row of "appId".
    void applicationUndefined(KDeplTask& task, KDbConnectionPtr connection);
    /// Information rows for the extensions; never throw.
    void insertApplicationInfo(const KDeplAppStatus& status, const QString& webServerPath);
    void insertLibraryInfo(const KDeplLibStatus& status);
    /// Rewrites the information rows of every library of this node.
    void populateDeploymentInfo(KDbConnectionPtr connection);
    /// Points the library's "default" link at its highest version on this node.
    bool updateDefaultVersionLink(KDbConnectionPtr connection, const KDeplLibStatus& status);
    /// Marks the version stable once as many nodes hold it as are active.
    void verifyStableAppVersion(KDbConnectionPtr connection, KDeplAppVersion& version);
    /// Whether the monitor rules differ from the version this one replaces.
    bool monitorRulesChangedFromPreviousVersion(KDbConnectionPtr connection, const KDeplAppStatus& status);
    /// Posts the package's monitor rules (where they changed) and, on the
    /// run-once node, its page-cache rules to the GUI's web API.
    void doUpdateRules(const KDeplAppStatus& status, KDbConnectionPtr connection, KDPackageHandler& package,
                       unsigned& pageCacheRules, unsigned& monitorRules);
    /// On the run-once node: deletes the application's monitor rules, with
    /// their triggers and conditions, from the node agent's rule tables; 10
    /// attempts a second apart, the last failure thrown.
    void doRemoveRules(const KDeplAppStatus& status);

    // --- Sibling services ----------------------------------------------------------------
    /// Runs "<install>/bin/<script> start|stop"; a failure is logged only.
    void startService(KOVO_SERVICE_TYPE type);
    void stopService(KOVO_SERVICE_TYPE type);
    void doStartService(const QString& script);
    void doStopService(const QString& script);
    /// Service registration hooks of other platforms; nothing here.
    void doEnableService(const QString& script);
    void doDisableService(const QString& script);

    /// The process runs in command-line mode (`--cli`): no worker threads,
    /// no notices to the node agent after an operation.
    bool cliMode = false;
    /// The control script of each sibling service.
    std::map<KOVO_SERVICE_TYPE, QString> serviceScripts;
    /// This node's installation layout.
    KovoServerInfo serverInfo;

    NCAAuditWriter* auditWriter() const { return _auditWriter.get(); }

private:
    KDDeploymentManager();
    ~KDDeploymentManager() = delete;
    KDDeploymentManager(const KDDeploymentManager&) = delete;
    KDDeploymentManager& operator=(const KDDeploymentManager&) = delete;

    /// One request row for this node's agent; true when it was still queued
    /// after the wait.
    bool runHook(const QString& scriptName, const KDHookEnvironment& environment, KDPackageHandler& package,
                 const KDeplTaskDescriptor& descriptor);
    void shareWithWebServer(const QString& scriptsDir) const;
    void appendCommonEnvironment(KDHookEnvironment& environment, const KDeplTaskDescriptor& descriptor) const;
    void appendParameters(KDHookEnvironment& environment, const KDeplTaskDescriptor& descriptor) const;
    void finishEnvironment(const KDHookEnvironment& environment) const;
    QString webServerName() const;
    /// The writer set, else the virtual-host writers of the web server.
    KDAliasWriter& aliasWriter(bool nginx);
    void writeAudit(const KDeplTask& task, const QString& text, int progress);
    /// Writes the progress unless this node's audit of the task holds it already.
    void writeAuditOnce(const KDeplTask& task, const QString& text, int progress);
    /// APPLICATION_ATTACH_VHOST or APPLICATION_DETACH_VHOST: the same steps
    /// with the words, states and web-server step of the direction.
    void changeVhostBindings(KDeplTask& task, KDbConnectionPtr connection, bool attach);
    void notify(KDbConnectionPtr connection, int type, int severity);
    /// The document root below the version directory the descriptor names.
    static QString relativeDocRoot(const QString& packageDescriptor);
    /// Apache with PHP-FPM: the link "<document root>/<sub>" to `target`,
    /// unless the application has an entry of its own there.
    void linkInsideDocumentRoot(const QString& documentRoot, const QString& sub, const QString& target);
    void deployApplication(KDeplTask& task, KDbConnectionPtr connection);

    bool queueNodeTask(KDbConnectionPtr connection, int taskType, const QByteArray& extraData, int waitSeconds);
    void runServiceScript(const QString& script, const char* command, const char* failure);
    QString librariesDir() const;
    QString pluginsDir() const;

    KDConfig* _config = nullptr;
    std::unique_ptr<NCAAuditWriter> _auditWriter;
    std::unique_ptr<KDAliasWriter> _apacheAliases;
    std::unique_ptr<KDAliasWriter> _nginxAliases;
    /// The installation's own writers, Apache's then nginx's, made on first
    /// use with the configuration bound then.
    std::unique_ptr<KDAliasWriter> _vhostAliases[2];
    KDAppOperations _applications;
    KDLibraryOperations _libraries;
    KDPluginOperations _plugins;
    KDNodeOperations _node;
};

/// Writes "<tempDir>/apd/Environment": "export <name>=<value>" a line,
/// created for the daemon's user only.
void createEnvironmentFile(const KDHookEnvironment& environment, const QString& tempDir);

/// A library or plugin directory name: every blank becomes "_".
QString packageNameToDirName(const QString& name);
/// Sorts a library's status rows highest version first.
bool CompareFunc(const KDeplLibStatus& first, const KDeplLibStatus& second);

#endif // KDDEPLOYMENTMANAGER_H
