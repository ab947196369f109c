#ifndef STATMODNEIGHBOURSTEPS_H
#define STATMODNEIGHBOURSTEPS_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The per-request steps of the module's neighbours (hook layer, inspection
/// extensions, route plugins, per-URL statistics, collectors, stream timing,
/// SQL monitors), in one place, as the request start and end call them. The
/// steps skip a collector that this process does not run (its collect option
/// is off).
class StatmodNeighbourSteps
{
public:
    // Hook layer.
    static void hooksSaveOrigHandlers();
    static void hooksHookExecute();
    static void hooksUnhookExecute();
    static void hooksRequestShutdown();

    // Inspection extensions and route plugins.
    static void extensionsRequestInit();
    static void extensionsScanIndexFiles(const QString& dir, bool debugSession);
    static void extensionsRequestShutdown();
    static void routePluginsRequestInit();
    static void routePluginsExecuteModuleCode();
    static void routePluginsRequestShutdown();

    // Per-URL statistics.
    static void apmRequestStarted();
    /// Whether the statistics dumper is on and wants this request's profile.
    static bool apmRequiresCollection();
    static void apmRequestEnded();
    static void apmUpdateCurrentRequestKey(const QByteArray& serializedRoute);

    // Collectors and stream timing.
    static void funcStatsRequestInit();
    static void funcStatsRequestShutdown();
    static void funcStatsCleanup();
    static void streamWrappersInit();
    static void streamOpsUnwrap();
    /// Superglobal samples, the raw body and the request headers at start;
    /// the session and cookie samples at end.
    static void collectRequestStart(bool superGlobals, const QByteArray& method);
    static void collectRequestEnd(bool sessionActive);
    static void eventsReset();
    /// A cookie the response sets (or expires), for the request's end sample.
    static void eventsCookieChanged(const QString& name, const QString& value, bool expired);
    static void sqlMonitorsReset();

    // Standalone mode.
    static void standaloneUpdateTokens();
    static void standaloneCleanupDatabase();
    /// The standalone upkeep, set by the extension at start-up (the standalone
    /// library sits above this one, so it is reached through these).
    static void (*s_standaloneUpdateTokens)(KDebug::StreamId log);
    static void (*s_standaloneCleanupDatabase)(KDebug::StreamId log);
};

#endif // STATMODNEIGHBOURSTEPS_H
