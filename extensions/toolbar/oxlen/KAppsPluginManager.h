#ifndef KAPPSPLUGINMANAGER_H
#define KAPPSPLUGINMANAGER_H

#include "KDebug.h"
#include "KovoServerInfo.h"
#include "kovo_execute.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

/// The route plugins: PHP files under "<data_dir>/plugins" named
/// "*.route.php" that run at the start of each request, watch functions of
/// the application's framework through the PHP class "KAppsPlugin", and hand
/// the request's route to the per-URL statistics. The manager finds and runs
/// the files, keeps the request's watches and replaces the engine's execute
/// hook to run their callables around each watched user function.
class KAppsPluginManager
{
public:
    struct RouteFileInfo {
        QString path;
        qint64 modTime;
    };
    struct FunctionCallables {
        kval enterCallable;
        kval leaveCallable;
    };
    enum ContextType { OnEnter = 0, OnLeave = 1 };

    /// Once per process: the log stream, and the execute hook installed.
    static void initialize(KDebug::StreamId log);
    static bool isInitialized() { return _initialized; }
    /// Destroys the manager and puts the engine's execute hook back.
    static void shutdown();
    static KAppsPluginManager* getInstance();
    /// Both switches of the module's globals: apps plugins and routes.
    static bool routeEnabledByDirective();

    void requestInit() {}
    /// Forgets the request's watches.
    static void requestShutdown();
    /// Runs the route plugin files (see the component README).
    void executeModuleCode();

    /// Adds one watch under a "class::name" key ("::" put in front of a plain name).
    static void setWatchedFunction(const QByteArray& name, kval* enter, kval* leave);
    /// Appends the watch key of a compiled function; nothing for file-level code.
    static void keyFromOpArray(const kovo_op_array* opArray, QByteArray& key);
    /// The watches under `key`, or null while the plugin files run or when there are none.
    static const QList<FunctionCallables*>* matches(const QByteArray& key);
    /// Marks a freshly compiled (or restored) function whose key is watched.
    static void onOpArray(kovo_op_array* opArray);
    /// The replacement execute hook.
    static void execute(kovo_execute_data* executeData);

    /// While set, route plugins do not intercept their watched functions.
    static bool disabled;
    /// True while the route plugin files run.
    static bool executingInitScripts;
    /// The op-array slot of the route-plugin marks; -1 until the engine extension starts.
    static int _resourceID;

private:
    KAppsPluginManager();
    virtual ~KAppsPluginManager() = default;

    void loadFiles();
    static void runCallable(kval* callable, kval* context);

    QList<RouteFileInfo> _files;
    bool _filesLoaded = false;
    KovoServerInfo _serverInfo;

    static KAppsPluginManager* _instance;
    static QHash<QByteArray, QList<FunctionCallables*>> _watchedFunctions;
    static void (*_origExecute)(kovo_execute_data*);
    static bool _initialized;
    static KDebug::StreamId LOG;
};

#endif // KAPPSPLUGINMANAGER_H
