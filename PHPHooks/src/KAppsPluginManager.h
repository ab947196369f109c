#ifndef KAPPSPLUGINMANAGER_H
#define KAPPSPLUGINMANAGER_H

#include "KDebug.h"

/// The route-plugin manager: its switch, its op-array slot and its one-time
/// set-up. The plugins themselves come with the hook layer.
class KAppsPluginManager
{
public:
    /// One-time set-up with the log stream; later calls do nothing.
    static void initialize(KDebug::StreamId log);
    static bool isInitialized() { return s_instance != nullptr; }
    /// Destroys the manager.
    static void shutdown();

    /// While set, route plugins do not intercept their watched functions.
    static bool disabled;
    /// The op-array slot of the route-plugin marks; -1 until the engine extension starts.
    static int _resourceID;

private:
    explicit KAppsPluginManager(KDebug::StreamId log) : _log(log) {}
    KDebug::StreamId _log;
    static KAppsPluginManager* s_instance;
};

#endif // KAPPSPLUGINMANAGER_H
